// The system's version rule: MAJOR.MINOR.PATCH, three runs of digits, valued
// as a triple of unbounded integers; and the refusal to publish wheels.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "common.hpp"

namespace tmn::deployment {

namespace {

// A part's value has no upper bound, but int() refuses text past the
// interpreter's digit limit (4300 by default, 640 at the least a program may
// set); long parts are read in pieces below it and combined by arithmetic,
// which the limit does not govern. The pieces are combined in halves (each
// right half a leaf length times a power of two, whose power of ten is kept),
// so a part of n digits costs a few multiplications of n-digit numbers, not
// n / leaf multiplications of a growing value.
constexpr Py_ssize_t kLeafDigits = 600;

py::object digits_value(py::handle part, Py_ssize_t start, Py_ssize_t stop, std::vector<py::object>& pow10) {
    const Py_ssize_t n = stop - start;
    if (n <= kLeafDigits) {
        py::object piece = steal(PySequence_GetSlice(part.ptr(), start, stop));
        return steal(PyNumber_Long(piece.ptr()));
    }
    // The largest leaf * 2**k below n is the right half's length.
    std::size_t k = 0;
    Py_ssize_t right = kLeafDigits;
    while (right <= (n - 1) / 2) {
        right *= 2;
        ++k;
    }
    while (pow10.size() <= k) {
        if (pow10.empty()) {
            pow10.push_back(steal(PyNumber_Power(py::int_(10).ptr(), py::int_(kLeafDigits).ptr(), Py_None)));
        } else {
            pow10.push_back(steal(PyNumber_Multiply(pow10.back().ptr(), pow10.back().ptr())));
        }
    }
    py::object high = digits_value(part, start, stop - right, pow10);
    py::object low = digits_value(part, stop - right, stop, pow10);
    py::object value = steal(PyNumber_Multiply(high.ptr(), pow10[k].ptr()));
    return steal(PyNumber_Add(value.ptr(), low.ptr()));
}

py::object part_value(py::handle part) {
    std::vector<py::object> pow10;
    return digits_value(part, 0, py::len(part), pow10);
}

// The three parts of a version that has the form, each a run of digits; the
// one refusal message otherwise.
py::object checked_parts(py::object version) {
    // One message for every refusal, so callers cannot tell the checks apart.
    py::str message = cat({py::str("Invalid version: "), str_of(version), py::str(". Must be MAJOR.MINOR.PATCH")});
    if (!truthy(version)) raise_text(PyExc_ValueError, message);
    // A non-text value fails here with the interpreter's own error.
    py::object parts = version.attr("split")(".");
    if (py::len(parts) != 3) raise_text(PyExc_ValueError, message);
    for (py::handle part : parts) {
        if (!truthy(part) || !truthy(part.attr("isdigit")())) raise_text(PyExc_ValueError, message);
    }
    return parts;
}

py::tuple validate_semver(py::object version) {
    py::object parts = checked_parts(version);
    py::list values;
    // int() reads any decimal digit the digit test let through; a digit that
    // is not decimal (superscript two) fails there with its own ValueError.
    for (py::handle part : parts) values.append(part_value(part));
    return py::tuple(values);
}

PyObject* builtin_validate = nullptr;  // the module's own _validate_semver

// A part's value as its decimal digits in ASCII without leading zeros, so two
// values compare by length and then as text; false for a part holding a
// character that is no decimal digit (or a part that is no plain text), which
// only int() can judge.
bool plain_digits(py::handle part, std::string& out) {
    out.clear();
    if (!PyUnicode_CheckExact(part.ptr())) return false;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(part.ptr());
    const int kind = PyUnicode_KIND(part.ptr());
    const void* data = PyUnicode_DATA(part.ptr());
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const int d = Py_UNICODE_TODECIMAL(PyUnicode_READ(kind, data, i));
        if (d < 0) return false;
        if (d == 0 && out.empty()) continue;
        out.push_back(static_cast<char>('0' + d));
    }
    return true;
}

// The value of `version` as three digit texts; none when a digit is not a
// decimal one (or a part no plain text), which only the rule's int() judges.
std::optional<std::array<std::string, 3>> comparable(py::object version) {
    std::array<std::string, 3> out;
    py::object parts = checked_parts(version);
    std::size_t i = 0;
    for (py::handle part : parts) {
        if (i == 3 || !plain_digits(part, out[i++])) return std::nullopt;
    }
    if (i != 3) return std::nullopt;
    return out;
}

int compare_digits(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_versions(py::object v1, py::object v2) {
    py::object validate = g("_validate_semver");
    if (validate.ptr() != builtin_validate) {
        // A rebound rule is the module's rule: its values decide.
        py::object t1 = validate(v1);
        py::object t2 = validate(v2);
        if (compare(t1, t2, Py_LT)) return -1;
        if (compare(t1, t2, Py_GT)) return 1;
        return 0;
    }
    // The rule's own values compare as their digit texts, with no integer
    // built: a part of a million digits costs a pass over it, where reading it
    // as a number took seconds. The rule itself judges (and refuses) digits
    // that are not decimal ones, each version in turn.
    std::optional<std::array<std::string, 3>> a = comparable(v1);
    py::object t1 = a ? py::object() : validate(v1);
    std::optional<std::array<std::string, 3>> b = comparable(v2);
    py::object t2 = b ? py::object() : validate(v2);
    if (a && b) {
        for (std::size_t i = 0; i < 3; ++i) {
            if (const int c = compare_digits((*a)[i], (*b)[i]); c != 0) return c;
        }
        return 0;
    }
    if (!t1) t1 = validate(v1);
    if (!t2) t2 = validate(v2);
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
    builtin_validate = py::object(m.attr("_validate_semver")).release().ptr();  // held for good
    m.def("publish_wheel", &publish_wheel, py::arg("wheel_paths"),
          "publish_wheel(wheel_paths: List[Path]) -> None\n"
          "\n"
          "Reject remote publishing; tallowmere is distributed as local wheels only.");
}

}  // namespace tmn::deployment
