#include "parts.hpp"

namespace tmn::blueprints {

void init_running(pybind11::module_& m) { (void)m; }

}  // namespace tmn::blueprints
