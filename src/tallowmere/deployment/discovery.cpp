// Local wheel discovery: the wheels recorded by this process's last wheel
// build, ranked for the upgrade step, and the update check of the era
// transition. Nothing but `_LAST_BUILT_WHEELS` is ever searched.
#include "common.hpp"

namespace tmn::deployment {

namespace {

py::object extract_version_from_wheel_path(py::object wheel_path) {
    py::object name = wheel_path.attr("name");
    if (!truthy(name.attr("endswith")(".whl"))) return py::none();
    py::object parts = name.attr("split")("-");
    if (py::len(parts) < 2) return py::none();
    return valid_or_none(parts[py::int_(1)]);
}

// The point a wheel earns for the host's operating system; the machine is
// not looked at, so any macOS wheel fits any macOS host.
bool fits_host_platform(py::handle name, py::handle sys_platform) {
    auto has = [&](const char* marker) { return contains(name, py::str(marker)); };
    if (truthy(sys_platform.attr("startswith")("linux"))) return has("manylinux_2_17_x86_64");
    if (str_eq(sys_platform, "darwin")) return has("macosx_11_0");
    if (truthy(sys_platform.attr("startswith")("win"))) return has("win_amd64");
    return false;
}

py::list cached_wheel_candidates() {
    py::object sys = g("sys");
    py::object info = sys.attr("version_info");
    py::str py_tag = cat({py::str("cp"), str_of(info[py::int_(0)]), str_of(info[py::int_(1)])});
    py::str interpreter_marker = cat({py::str("-"), py_tag, py::str("-"), py_tag, py::str("-")});
    py::object sys_platform = sys.attr("platform");
    py::object validate = g("_validate_semver");
    py::object extract = g("_extract_version_from_wheel_path");

    // Taken once: a build that finishes meanwhile replaces the list, never changes it.
    py::object recorded = g("_LAST_BUILT_WHEELS");
    py::set seen;
    py::list scored;
    for (py::handle entry : recorded) {
        py::object wheel = path_of(entry);
        if (!truthy(wheel.attr("exists")())) continue;
        py::str key = str_of(wheel);
        if (contains(seen, key)) continue;
        seen.add(key);
        py::object version = extract(wheel);
        if (version.is_none()) continue;
        py::object name = wheel.attr("name");
        long score = 0;
        if (contains(name, interpreter_marker)) score += 2;
        if (fits_host_platform(name, sys_platform)) score += 1;
        scored.append(py::make_tuple(validate(version), score, wheel));
    }
    py::object ranked = builtins().attr("sorted")(scored, py::arg("reverse") = true);
    py::list out;
    for (py::handle item : ranked) out.append(item[py::int_(2)]);
    return out;
}

py::object check_update(py::object current_version) {
    g("_validate_semver")(current_version);
    py::object extract = g("_extract_version_from_wheel_path");
    py::object compare_versions = g("_compare_versions");
    for (py::handle path : g("_cached_wheel_candidates")()) {
        py::object latest = extract(path);
        if (latest.is_none()) continue;
        if (int_is(compare_versions(current_version, latest), -1)) return latest;
    }
    return py::none();
}

}  // namespace

void register_discovery(py::module_& m) {
    m.def("_extract_version_from_wheel_path", &extract_version_from_wheel_path, py::arg("wheel_path"),
          "_extract_version_from_wheel_path(wheel_path: Path) -> Optional[str]");
    m.def("_cached_wheel_candidates", &cached_wheel_candidates, "_cached_wheel_candidates() -> List[Path]");
    m.def("check_update", &check_update, py::arg("current_version"),
          "check_update(current_version: str) -> Optional[str]\n"
          "\n"
          "Check locally built wheels for a version strictly newer than current_version.\n"
          "\n"
          "Returns the latest version string if newer, or None if current is up-to-date.\n"
          "Raises ValueError if current_version is not valid semver.");
}

}  // namespace tmn::deployment
