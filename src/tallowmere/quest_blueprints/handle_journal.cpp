#include "handle.hpp"

namespace tmn::blueprints::handle {

void add_journal_methods(py::dict& ns) { (void)ns; }

}  // namespace tmn::blueprints::handle
