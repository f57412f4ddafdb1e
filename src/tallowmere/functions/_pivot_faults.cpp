// Failure vocabulary of the rotation call contract: wrong number of data
// inputs and incompatible input shapes. Both derive straight from Exception so
// that ValueError handlers do not swallow them.
#include <pybind11/pybind11.h>

#include "py/pyobj.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_pivot_faults, m) {
    m.doc() = "Error classes raised by the rotation base for unfit data inputs.";
    tmn::make_exception(m, "RotationArityError", PyExc_Exception,
                       "A rotation received an unexpected number of data arrays.");
    tmn::make_exception(m, "RotationShapeError", PyExc_Exception,
                       "A rotation received data arrays with incompatible shapes.");
}
