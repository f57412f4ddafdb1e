// Staging of one era's binary sources into the build directory: the two
// .pyx sources, the era_data declarations when present, and the two support
// files the standalone backtester needs, found beside the backtester or
// under a repository root. Sources outside the build directory are only read.
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common.hpp"
#include "py/posix_fs.hpp"
#include "py/pyref.hpp"

namespace tmn::deployment {

namespace {

// The support files are compiled into binaries that every client loads, and
// they are looked for well outside the checkout: beside the backtester's
// parent directory and under every ancestor of it and of the working
// directory, /tmp among them, where any user can plant one. A file that
// another user owns, or that anyone may write, is refused. It is checked and
// copied through one descriptor, so nothing can be swapped in between.
void copy_support_file(py::handle src, py::handle dst, const std::function<void()>& plain_copy) {
    int err = 0;
    posix::Fd fd(posix::open_nogil(posix::fs_bytes(src), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0, err));
    if (fd.get() < 0) posix::raise_errno(err, src);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) posix::raise_errno(errno, src);
    if ((st.st_uid != ::geteuid() && st.st_uid != 0) || (st.st_mode & S_IWOTH) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        build_error(cat({py::str("Refusing to stage "), str_of(src), py::str(": it can be changed by other users (owner uid "),
                         py::str(std::to_string(st.st_uid)), py::str(", mode "), py::str(mode), py::str(")")}));
    }
    // A directory or a device: the plain copy gives its own error.
    if (!S_ISREG(st.st_mode)) {
        fd.close();
        plain_copy();
        return;
    }
    if (const int e = posix::clear_nonblock(fd.get())) posix::raise_errno(e, src);
    std::string data;
    {
        tmn::unlocked nogil;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                err = errno;
                break;
            }
            if (n == 0) break;
            data.append(buf, static_cast<size_t>(n));
        }
    }
    if (err) posix::raise_errno(err, src);
    py::object os = g("os");
    path_of(dst).attr("write_bytes")(py::bytes(data));
    os.attr("chmod")(dst, py::int_(st.st_mode & 07777));
    os.attr("utime")(dst, py::arg("ns") = py::make_tuple(
                              py::int_(static_cast<long long>(st.st_atim.tv_sec) * 1000000000LL + st.st_atim.tv_nsec),
                              py::int_(static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec)));
}

py::object required_vault_source(py::object vault_data, py::object attr, py::object expected_suffix) {
    py::object source = builtins().attr("getattr")(vault_data, attr, py::none());
    if (source.is_none())
        build_error(cat({py::str("vault_data."), str_of(attr), py::str(" is required for era binary builds")}));
    py::object path = path_of(source);
    if (!truthy(path.attr("exists")()))
        build_error(cat({py::str("Required era binary source is missing: "), str_of(path)}));
    if (!compare(path.attr("suffix"), expected_suffix, Py_EQ))
        build_error(cat({py::str("vault_data."), str_of(attr), py::str(" must point to a "), str_of(expected_suffix),
                         py::str(" source, got "), str_of(path)}));
    return path;
}

// The checks of the places a support file may be in: a place this user
// cannot reach (an installed package under another user's private
// directory) is no candidate, where Path's checks raised and ended the build.
bool reachable(py::handle path, const char* test) {
    return truthy(g("os").attr("path").attr(test)(str_of(path)));
}

py::list candidate_repo_roots(py::object anchor) {
    py::list roots;
    py::set seen;
    py::object module_file = path_of(g("__file__")).attr("resolve")();
    py::object cwd = g("Path").attr("cwd")();
    for (py::handle start : {py::handle(anchor), py::handle(module_file), py::handle(cwd)}) {
        py::object start_path = path_of(start);
        if (!reachable(start_path, "isdir")) start_path = start_path.attr("parent");
        py::list chain = list_of({start_path});
        for (py::handle ancestor : start_path.attr("parents")) chain.append(ancestor);
        for (py::handle candidate : chain) {
            py::str key = str_of(candidate);
            if (contains(seen, key)) continue;
            seen.add(key);
            roots.append(candidate);
        }
    }
    return roots;
}

py::object resolve_standalone_support_file(py::object backtester_input, py::object direct_candidates,
                                           py::object repo_relative_path, py::object label) {
    py::list candidates;
    for (py::handle c : direct_candidates) candidates.append(c);
    for (py::handle root : g("_candidate_repo_roots")(backtester_input))
        candidates.append(join(root, repo_relative_path));
    py::list checked;
    py::set seen;
    for (py::handle candidate : candidates) {
        py::str key = str_of(candidate);
        if (contains(seen, key)) continue;
        seen.add(key);
        checked.append(key);
        if (reachable(candidate, "exists")) return borrow(candidate);
    }
    build_error(cat({py::str("Required standalone "), str_of(label), py::str(" is missing; checked: "),
                     repr_of(checked)}));
}

// `path` made absolute with links resolved, or None when the platform
// cannot resolve it.
py::object resolved_or_none(py::handle path) {
    try {
        return path_of(path).attr("resolve")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return py::none();
    }
}

bool is_canonical_backtester_source(py::object backtester_input) {
    py::object resolved_input = resolved_or_none(backtester_input);
    if (resolved_input.is_none()) resolved_input = path_of(backtester_input);
    for (py::handle root : g("_candidate_repo_roots")(backtester_input)) {
        py::object candidate = join(join(join(root, "src"), "simulator_engine"), "backtest.pyx");
        if (!reachable(candidate, "exists")) continue;
        py::object resolved = resolved_or_none(candidate);
        if (resolved.is_none()) continue;
        if (compare(resolved, resolved_input, Py_EQ)) return true;
    }
    return false;
}

py::tuple prepare_era_binary_sources(py::object build_dir, py::object vault_data) {
    py::object required = g("_required_vault_source");
    py::object era_data_input = required(vault_data, "era_data_source", ".pyx");
    py::object backtester_input = required(vault_data, "backtester_source", ".pyx");
    py::object build = path_of(build_dir);
    py::object era_data_source = join(build, "era_data.pyx");
    py::object backtester_source = join(build, "backtester.pyx");
    py::object era_data_pxd_input = era_data_input.attr("with_suffix")(".pxd");

    py::object resolve = g("_resolve_standalone_support_file");
    py::object backtester_dir = backtester_input.attr("parent");
    py::object support_input =
        resolve(backtester_input, list_of({join(backtester_dir, "backtest_standalone_support.pxi")}),
                path_of("src", "simulator_engine", "backtest_standalone_support.pxi"), "backtester support include");
    py::object hmac_input =
        resolve(backtester_input, list_of({join(join(backtester_dir.attr("parent"), "obfuscation"), "_openssl_hmac.h")}),
                path_of("src", "obfuscation", "_openssl_hmac.h"), "HMAC header");
    bool strict_rewrite = truthy(g("_is_canonical_backtester_source")(backtester_input));

    // The named file itself, never a file inside a directory of that name.
    py::object shutil = g("shutil");
    auto copy2 = [&](py::handle src, py::handle dst) {
        shutil.attr("copyfile")(src, dst);
        shutil.attr("copystat")(src, dst);
    };
    try {
        copy2(era_data_input, era_data_source);
        copy2(backtester_input, backtester_source);
        if (truthy(era_data_pxd_input.attr("exists")())) copy2(era_data_pxd_input, join(build, "era_data.pxd"));
        py::object support_dst = join(build, "standalone_support.pxi");
        copy_support_file(support_input, support_dst, [&] { copy2(support_input, support_dst); });
        py::object hmac_dst = join(build, "_openssl_hmac.h");
        copy_support_file(hmac_input, hmac_dst, [&] { copy2(hmac_input, hmac_dst); });
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        build_error_from(cat({py::str("Failed to stage era binary sources: "), str_of(e.value())}), e);
    }
    g("_rewrite_backtester_for_agent_distribution")(backtester_source, strict_rewrite);
    return py::make_tuple(era_data_source, backtester_source);
}

}  // namespace

void register_era_staging(py::module_& m) {
    m.def("_prepare_era_binary_sources", &prepare_era_binary_sources, py::arg("build_dir"), py::arg("vault_data"),
          "_prepare_era_binary_sources(build_dir: Path, vault_data) -> tuple[Path, Path]\n"
          "\n"
          "Stage required era binary sources inside the temp build dir.");
    m.def("_required_vault_source", &required_vault_source, py::arg("vault_data"), py::arg("attr"),
          py::arg("expected_suffix"),
          "_required_vault_source(vault_data, attr: str, expected_suffix: str) -> Path\n"
          "\n"
          "The vault-data source named attr, which must exist and carry expected_suffix.");
    m.def("_candidate_repo_roots", &candidate_repo_roots, py::arg("anchor"),
          "_candidate_repo_roots(anchor: Path) -> List[Path]\n"
          "\n"
          "Directories that may be a source checkout's root: the anchor's, this module's\n"
          "and the working directory's, each with its ancestors, without repeats.");
    m.def("_resolve_standalone_support_file", &resolve_standalone_support_file, py::arg("backtester_input"),
          py::arg("direct_candidates"), py::arg("repo_relative_path"), py::arg("label"),
          "_resolve_standalone_support_file(backtester_input: Path, direct_candidates: List[Path], "
          "repo_relative_path: Path, label: str) -> Path\n"
          "\n"
          "The first existing support file: a direct candidate, else one below a repository root.");
    m.def("_is_canonical_backtester_source", &is_canonical_backtester_source, py::arg("backtester_input"),
          "_is_canonical_backtester_source(backtester_input: Path) -> bool\n"
          "\n"
          "Whether the backtester source is a repository root's src/simulator_engine/backtest.pyx.");
}

}  // namespace tmn::deployment
