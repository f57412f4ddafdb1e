// A module entry point whose failed initialisation reaches the importer as
// the error itself.
//
// PYBIND11_MODULE reports any error of the module's set-up as a new
// ImportError "initialization failed", the real error only its cause: a
// sibling that is missing (ModuleNotFoundError with its `name`), a name a
// sibling lacks, or a sibling whose own import failed otherwise (a
// RuntimeError, an OSError) all arrive as that one ImportError. Callers that
// tell "module absent" from "module broken" by the error's class and name
// (onboarding's reader of the data directory, the vocabulary loader) then
// mistake a broken module for an absent one. TMN_MODULE(name, m) is
// PYBIND11_MODULE with the set-up's error handed on unchanged.
//
// import_name(module, name) is `from module import name`: a name the module
// lacks is the ImportError that statement raises, not an AttributeError.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tmn {

inline pybind11::object import_name(const char* module, const char* name) {
    pybind11::module_ mod = pybind11::module_::import(module);
    PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
    if (value) return pybind11::reinterpret_steal<pybind11::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw pybind11::error_already_set();
    PyErr_Clear();
    const std::string message = std::string("cannot import name '") + name + "' from '" + module + "'";
    pybind11::object err = pybind11::reinterpret_steal<pybind11::object>(PyObject_CallFunction(
        PyExc_ImportError, "s", message.c_str()));
    if (!err) throw pybind11::error_already_set();
    if (PyObject_SetAttrString(err.ptr(), "name", pybind11::str(module).ptr()) < 0) PyErr_Clear();
    PyErr_SetObject(PyExc_ImportError, err.ptr());
    throw pybind11::error_already_set();
}

}  // namespace tmn

#if PYBIND11_VERSION_MAJOR >= 3
#define TMN_MODULE(name, variable)                                                                 \
    PYBIND11_MODULE_PYINIT(name)                                                                   \
    static void PYBIND11_CONCAT(tmn_init_, name)(::pybind11::module_&);                            \
    int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * pm) {                                     \
        try {                                                                                      \
            pybind11::detail::ensure_internals();                                                  \
            auto m = pybind11::reinterpret_borrow<::pybind11::module_>(pm);                        \
            if (!pybind11::detail::get_cached_module(m.attr("__spec__").attr("name"))) {           \
                PYBIND11_CONCAT(tmn_init_, name)(m);                                               \
                pybind11::detail::cache_completed_module(m);                                       \
            }                                                                                      \
            return 0;                                                                              \
        } catch (pybind11::error_already_set & e) {                                                \
            e.restore();                                                                           \
        } catch (const std::exception& e) {                                                        \
            PyErr_SetString(PyExc_ImportError, e.what());                                          \
        }                                                                                          \
        return -1;                                                                                 \
    }                                                                                              \
    void PYBIND11_CONCAT(tmn_init_, name)(::pybind11::module_ & variable)
#else
// Older binding libraries wrap the error whatever the entry does.
#define TMN_MODULE(name, variable) PYBIND11_MODULE(name, variable)
#endif
