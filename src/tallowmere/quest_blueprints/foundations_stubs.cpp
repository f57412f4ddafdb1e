/*
 * Registers nothing on the module passed in; linking foundations_vocab.cpp as well would define
 * register_vocab twice.
 */
#include "foundations.hpp"
namespace tmn::blueprints::found {
void register_rows(py::module_&) {}
void register_vocab(py::module_&) {}
void register_guards(py::module_&) {}
void register_era(py::module_&) {}
void register_metrics(py::module_&) {}
void register_runtime(py::module_&) {}
}
