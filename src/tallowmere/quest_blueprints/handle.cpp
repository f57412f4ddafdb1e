#include "parts.hpp"

namespace tmn::blueprints {

void init_handle(pybind11::module_& m) { (void)m; }

}  // namespace tmn::blueprints
