#include "parts.hpp"

namespace tmn::blueprints {

void init_random_weighted(pybind11::module_& m) { (void)m; }

}  // namespace tmn::blueprints
