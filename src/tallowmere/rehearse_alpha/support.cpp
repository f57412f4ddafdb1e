// The facilities bound at load and the small helpers every unit uses.
#include "common.hpp"

namespace tmn::sim {

Lib& lib() {
    static Lib* l = new Lib();
    return *l;
}

void init_lib(py::module_& m) {
    module_slot<ModuleTag>() = m.ptr();
    Lib& l = lib();
    auto imp = [](const char* name) { return py::object(py::module_::import(name)); };
    l.threading = imp("threading");
    l.time_monotonic = imp("time").attr("monotonic");
    l.importlib = imp("importlib");
    l.sys_modules = imp("sys").attr("modules");
    l.os_path = imp("os").attr("path");
    l.dataclasses = imp("dataclasses");
    l.inspect = imp("inspect");
    l.types = imp("types");
    l.Mapping = imp("collections.abc").attr("Mapping");
}

py::module_ module() { return py::reinterpret_borrow<py::module_>(module_slot<ModuleTag>()); }

py::object mattr(const char* name) { return steal(PyObject_GetAttrString(module_slot<ModuleTag>(), name)); }

void mset(const char* name, py::handle value) {
    if (PyObject_SetAttrString(module_slot<ModuleTag>(), name, value.ptr()) < 0) throw py::error_already_set();
}

void log(const char* level, const char* fmt, std::initializer_list<py::handle> args) {
    log_with(mattr("logger"), level, fmt, args);
}

void fail(py::handle cls, py::handle message) { raise_instance(borrow(cls)(message)); }

void fail_from(py::handle cls, py::handle message, py::error_already_set& cause) {
    raise_instance_from(borrow(cls)(message), cause.value());
}

}  // namespace tmn::sim
