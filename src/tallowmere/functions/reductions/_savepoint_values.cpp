// Magic and version of the reduction checkpoint file header, shared by every
// stateful reduction that writes one.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(_savepoint_values, m) {
    m.doc() = "Constants of the reduction checkpoint file format.";
    py::bytes magic("RDCNCKPT", 8);
    py::int_ version(1);
    m.attr("REDUCTION_CHECKPOINT_MAGIC") = magic;
    m.attr("REDUCTION_CHECKPOINT_VERSION") = version;
    m.attr("MAGIC") = magic;
    m.attr("VERSION") = version;
}
