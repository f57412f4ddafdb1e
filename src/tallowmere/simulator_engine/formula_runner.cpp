// The evaluator: walks one expression graph over one era context.
#include <pybind11/pybind11.h>

#include "formula_fast_paths.hpp"
#include "pyobj.hpp"

namespace py = pybind11;

PYBIND11_MODULE(formula_runner, m) {
    m.doc() = "Evaluation of one expression graph over one era context.";
    // The whole-matrix shortcuts read the module's own helpers by attribute,
    // so they are registered after everything else.
    tmn::register_fast_paths(m);
}
