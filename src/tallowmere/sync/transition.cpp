// Era transitions.
#include "common.hpp"

namespace tmn::sync {

void add_transition_methods(py::dict&) {}

}  // namespace tmn::sync
