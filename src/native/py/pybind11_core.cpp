// The one unit that compiles the pybind11 functions tools/pybind11-outline
// takes out of the other units (the function dispatcher, the signature
// builder, error formatting and error_already_set's key function); every
// module links it.
#include <pybind11/pybind11.h>
