// The system's version rule: MAJOR.MINOR.PATCH, three runs of digits, valued
// as a triple of unbounded integers; and the refusal to publish wheels.
#include <algorithm>

#include "common.hpp"

namespace tmn::deployment {

namespace {

// A part's value has no upper bound, but int() refuses text past the
// interpreter's digit limit (4300 by default); long parts are read in chunks
// below it and combined by arithmetic, which the limit does not govern.
py::object part_value(py::handle part) {
    constexpr Py_ssize_t chunk = 1000;
    const Py_ssize_t n = py::len(part);
    if (n <= chunk) return steal(PyNumber_Long(part.ptr()));
    py::object value = py::int_(0);
    for (Py_ssize_t start = 0; start < n; start += chunk) {
        const Py_ssize_t stop = std::min(n, start + chunk);
        py::object piece = steal(PySequence_GetSlice(part.ptr(), start, stop));
        py::object scale = steal(PyNumber_Power(py::int_(10).ptr(), py::int_(stop - start).ptr(), Py_None));
        value = steal(PyNumber_Multiply(value.ptr(), scale.ptr()));
        value = steal(PyNumber_Add(value.ptr(), steal(PyNumber_Long(piece.ptr())).ptr()));
    }
    return value;
}

py::tuple validate_semver(py::object version) {
    // One message for every refusal, so callers cannot tell the checks apart.
    py::str message = cat({py::str("Invalid version: "), str_of(version), py::str(". Must be MAJOR.MINOR.PATCH")});
    if (!truthy(version)) raise_text(PyExc_ValueError, message);
    // A non-text value fails here with the interpreter's own error.
    py::object parts = version.attr("split")(".");
    if (py::len(parts) != 3) raise_text(PyExc_ValueError, message);
    py::list values;
    for (py::handle part : parts) {
        if (!truthy(part) || !truthy(part.attr("isdigit")())) raise_text(PyExc_ValueError, message);
    }
    // int() reads any decimal digit the digit test let through; a digit that
    // is not decimal (superscript two) fails there with its own ValueError.
    for (py::handle part : parts) values.append(part_value(part));
    return py::tuple(values);
}

int compare_versions(py::object v1, py::object v2) {
    py::object validate = g("_validate_semver");
    py::object t1 = validate(v1);
    py::object t2 = validate(v2);
    if (compare(t1, t2, Py_LT)) return -1;
    if (compare(t1, t2, Py_GT)) return 1;
    return 0;
}

void publish_wheel(py::object /*wheel_paths*/) {
    raise_text(g("LocalWheelOnlyError"),
               py::str("Publishing tallowmere wheels to PyPI is disabled. Use build_wheel() and install the "
                       "locally built .whl file directly."));
}

}  // namespace

void register_versions(py::module_& m) {
    m.def("_validate_semver", &validate_semver, py::arg("version"),
          "_validate_semver(version: str) -> tuple\n"
          "\n"
          "Validate and parse a MAJOR.MINOR.PATCH version string.\n"
          "\n"
          "Returns a tuple (major, minor, patch) of ints.\n"
          "Raises ValueError if the version string is not valid semver.");
    m.def("_compare_versions", &compare_versions, py::arg("v1"), py::arg("v2"),
          "_compare_versions(v1: str, v2: str) -> int\n"
          "\n"
          "Compare two semver strings numerically.\n"
          "\n"
          "Returns -1 if v1 < v2, 0 if v1 == v2, 1 if v1 > v2.");
    m.def("publish_wheel", &publish_wheel, py::arg("wheel_paths"),
          "publish_wheel(wheel_paths: List[Path]) -> None\n"
          "\n"
          "Reject remote publishing; tallowmere is distributed as local wheels only.");
}

}  // namespace tmn::deployment
