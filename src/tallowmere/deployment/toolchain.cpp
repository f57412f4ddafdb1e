// Per-platform tool chains of the era binary build. Each tool of each tag is
// one environment variable, read at every call. The host's "gcc" and
// "strip" serve the host's own tag only: any other tag needs its compiler
// configured, so host output is never labelled as another platform.
#include "common.hpp"

namespace tmn::deployment {

namespace {

py::str tool_env_name(py::object prefix, py::object platform) {
    py::list chars;
    for (py::handle ch : platform) chars.append(truthy(ch.attr("isalnum")()) ? borrow(ch) : py::object(py::str("_")));
    py::object suffix = py::str("").attr("join")(chars).attr("upper")();
    return cat({str_of(prefix), suffix});
}

py::str compiler_env_name(py::object platform) { return tool_env_name(g("ERA_BINARY_CC_ENV_PREFIX"), platform); }
py::str strip_env_name(py::object platform) { return tool_env_name(g("ERA_BINARY_STRIP_ENV_PREFIX"), platform); }
py::str ldflags_env_name(py::object platform) { return tool_env_name(g("ERA_BINARY_LDFLAGS_ENV_PREFIX"), platform); }

py::object env_value(py::handle name) { return g("os").attr("environ").attr("get")(name); }

py::object host_era_binary_platform() {
    py::object machine = g("_platform").attr("machine")().attr("lower")();
    py::object os_name = g("sys").attr("platform");
    auto machine_is = [&](const char* a, const char* b) { return str_eq(machine, a) || str_eq(machine, b); };
    if (truthy(os_name.attr("startswith")("linux"))) {
        if (machine_is("x86_64", "amd64")) return py::str("manylinux_2_17_x86_64");
        if (machine_is("aarch64", "arm64")) return py::str("manylinux_2_17_aarch64");
    }
    if (str_eq(os_name, "darwin")) {
        if (machine_is("x86_64", "amd64")) return py::str("macosx_11_0_x86_64");
        if (machine_is("aarch64", "arm64")) return py::str("macosx_11_0_arm64");
    }
    if (truthy(os_name.attr("startswith")("win")) && machine_is("amd64", "x86_64")) return py::str("win_amd64");
    return py::none();
}

bool is_host_platform(py::handle platform) {
    py::object host = g("_host_era_binary_platform")();
    return !host.is_none() && compare(platform, host, Py_EQ);
}

// The words of a configured command, None when the variable is unset or
// the empty text; white space only is a refusal.
py::object configured_command(py::handle env_name) {
    py::object configured = env_value(env_name);
    if (configured.is_none() || !truthy(configured)) return py::none();
    py::list command = py::list(g("shlex").attr("split")(configured));
    if (py::len(command) == 0) build_error(cat({str_of(env_name), py::str(" is set but empty")}));
    return command;
}

py::list era_binary_compiler_command(py::object platform) {
    py::object env_name = g("_era_binary_compiler_env_name")(platform);
    py::object command = configured_command(env_name);
    if (!command.is_none()) return command;
    if (is_host_platform(platform)) return list_of({py::str("gcc")});
    build_error(cat({py::str("No era binary compiler configured for platform "), repr_of(platform), py::str(". Set "),
                     str_of(env_name),
                     py::str(" to a platform-specific compiler command; refusing to label host compiler output as a "
                             "different platform.")}));
}

py::object era_binary_strip_command(py::object platform) {
    py::object command = configured_command(g("_era_binary_strip_env_name")(platform));
    if (!command.is_none()) return command;
    if (is_host_platform(platform)) return list_of({py::str("strip")});
    return py::none();
}

py::list era_binary_link_flags(py::object platform) {
    py::object env_name = g("_era_binary_ldflags_env_name")(platform);
    py::object configured = env_value(env_name);
    if (configured.is_none()) return py::list();
    // Unlike the commands, a link flags variable set to the empty text is an error.
    py::list flags = py::list(g("shlex").attr("split")(configured));
    if (py::len(flags) == 0) build_error(cat({str_of(env_name), py::str(" is set but empty")}));
    return flags;
}

void strip_era_binary(py::object platform, py::object output_path, py::object artifact_type) {
    py::object command = g("_era_binary_strip_command")(platform);
    if (command.is_none()) {
        log("info", "Skipping explicit strip for non-host era binary %s at %s; the compiler's -s flag remains in effect",
            platform, output_path);
        return;
    }
    // A new argument list: py::list() of a list is that list, and the
    // resolved command (a host's or a test's own list) must not grow by one
    // binary path per strip.
    py::list argv;
    for (py::handle word : command) argv.append(word);
    argv.append(str_of(output_path));
    py::object status = run_child(argv);
    if (!int_is(status, 0))
        build_error(cat({str_of(artifact_type), py::str(" strip for "), str_of(platform),
                         py::str(" failed with exit code "), str_of(status)}));
}

}  // namespace

void register_toolchain(py::module_& m) {
    m.def("_era_binary_tool_env_name", &tool_env_name, py::arg("prefix"), py::arg("platform"),
          "_era_binary_tool_env_name(prefix: str, platform: str) -> str\n"
          "\n"
          "Return the per-platform tool env var name for era binaries.");
    m.def("_era_binary_compiler_env_name", &compiler_env_name, py::arg("platform"),
          "_era_binary_compiler_env_name(platform: str) -> str\n"
          "\n"
          "Return the per-platform compiler env var name for era binaries.");
    m.def("_era_binary_strip_env_name", &strip_env_name, py::arg("platform"),
          "_era_binary_strip_env_name(platform: str) -> str\n"
          "\n"
          "Return the per-platform strip tool env var name for era binaries.");
    m.def("_era_binary_ldflags_env_name", &ldflags_env_name, py::arg("platform"),
          "_era_binary_ldflags_env_name(platform: str) -> str\n"
          "\n"
          "Return the per-platform trailing link flags env var name.");
    m.def("_host_era_binary_platform", &host_era_binary_platform,
          "_host_era_binary_platform() -> Optional[str]\n"
          "\n"
          "Return the era-binary platform tag for the current host, if known.");
    m.def("_era_binary_compiler_command", &era_binary_compiler_command, py::arg("platform"),
          "_era_binary_compiler_command(platform: str) -> List[str]\n"
          "\n"
          "Resolve the compiler command for one era binary platform.\n"
          "\n"
          "The host compiler (gcc) serves the host's own tag only: a build machine that\n"
          "compiled every tag with it would turn out one host binary under five platform\n"
          "names, so every other tag needs its compiler configured.");
    m.def("_era_binary_strip_command", &era_binary_strip_command, py::arg("platform"),
          "_era_binary_strip_command(platform: str) -> Optional[List[str]]\n"
          "\n"
          "Resolve an optional strip command for one era binary platform.\n"
          "\n"
          "The host strip tool serves the host's own tag only: run over a Mach-O, PE or\n"
          "other cross-target file it can fail after a valid cross compile, and the\n"
          "compile flags already strip with -s. A tag that needs one can configure it.");
    m.def("_era_binary_link_flags", &era_binary_link_flags, py::arg("platform"),
          "_era_binary_link_flags(platform: str) -> List[str]\n"
          "\n"
          "Resolve trailing per-platform link flags for era binary builds.");
    m.def("_strip_era_binary", &strip_era_binary, py::arg("platform"), py::arg("output_path"),
          py::arg("artifact_type"),
          "_strip_era_binary(platform: str, output_path: Path, artifact_type: str) -> None\n"
          "\n"
          "Run the resolved strip command for an era binary when one is required.");
}

}  // namespace tmn::deployment
