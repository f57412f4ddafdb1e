// Consumer counting, the background threads and the consumers' requests.
#include "common.hpp"

namespace tmn::sync {

void add_lifecycle_methods(py::dict&) {}

}  // namespace tmn::sync
