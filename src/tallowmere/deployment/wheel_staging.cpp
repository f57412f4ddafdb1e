// Wheel module staging: each allowlisted module is found in the checkout
// (below "src", or in the client library's own source tree) and copied to
// the path its dotted name spells, so the translator derives valid package
// and module names from the file locations.
#include "common.hpp"

namespace tmn::deployment {

namespace {

const char* const kLibraryPrefix = "tallowmere_library.";

// Where the per-era data package keeps the declarations the backtester
// cimports; staged beside the backtester so its translation resolves them.
py::object era_data_declarations() { return path_of("src", "data_platform", "era_data", "era_data.pxd"); }

// `path` with `suffix` appended to its last component.
py::object with_appended(py::handle path, const char* suffix) {
    py::object p = borrow(path);
    return p.attr("with_name")(cat({p.attr("name"), py::str(suffix)}));
}

// The staged files go into a wheel that anyone may install: a link in the
// checkout whose target lies outside it (a file of the build host) is
// refused instead of being copied in. Links within the checkout are copied
// as their targets, as before.
py::object copy_checkout_file(py::object src, py::object dst) {
    py::object os_path = g("os").attr("path");
    py::object root = os_path.attr("realpath")(g("os").attr("getcwd")());
    py::object target = os_path.attr("realpath")(src);
    if (!compare(os_path.attr("commonpath")(list_of({root, target})), root, Py_EQ))
        build_error(cat({py::str("Refusing to stage "), str_of(src), py::str(": it links to "), str_of(target),
                         py::str(" outside the source checkout")}));
    // A copy keeps its source's permission bits, so a file staged before from
    // a read-only checkout (an include that two modules share, the checklist
    // the data tree brought along) cannot be opened again for writing; it is
    // removed and copied anew.
    if (truthy(os_path.attr("lexists")(dst)) && !truthy(os_path.attr("isdir")(dst))) g("os").attr("unlink")(dst);
    return g("shutil").attr("copy2")(src, dst);
}

py::object resolve_allowlist_source(py::object module) {
    py::object parts = module.attr("split")(".");
    py::object module_path = path_of(*parts);
    py::object in_src = join(path_of("src"), module_path);
    py::list candidates = list_of({module_path, in_src, with_appended(in_src, ".pyx"), with_appended(in_src, ".py")});
    if (truthy(module.attr("startswith")(kLibraryPrefix))) {
        py::object leaf = module.attr("rsplit")(".", 1)[py::int_(-1)];
        py::object library = join(path_of("tallowmere_library", "src", "tallowmere"), leaf);
        candidates.append(library);
        candidates.append(with_appended(library, ".pyx"));
        candidates.append(with_appended(library, ".py"));
    }
    for (py::handle candidate : candidates)
        if (truthy(candidate.attr("exists")())) return borrow(candidate);
    return py::none();
}

void stage_allowlisted_module(py::object module, py::object staging_dir) {
    py::object source = g("_resolve_allowlist_source")(module);
    if (source.is_none())
        build_error(cat({py::str("Required allowlisted module source not found: "), str_of(module)}));
    py::object target = path_of(staging_dir).attr("joinpath")(*module.attr("split")("."));
    py::object shutil = g("shutil");
    try {
        if (truthy(source.attr("is_dir")())) {
            // A tree is never merged into an existing directory.
            shutil.attr("copytree")(source, target, py::arg("copy_function") = g("_copy_checkout_file"));
            return;
        }
        py::object parent = target.attr("parent");
        parent.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
        py::object staged = join(parent, cat({target.attr("name"), source.attr("suffix")}));
        py::object copy = g("_copy_checkout_file");
        copy(source, staged);

        py::object source_dir = source.attr("parent");
        py::object pxd = join(source_dir, cat({source.attr("stem"), py::str(".pxd")}));
        if (truthy(pxd.attr("exists")()))
            copy(pxd, join(parent, cat({staged.attr("stem"), py::str(".pxd")})));

        if (str_eq(module, "simulator_engine.backtest")) {
            py::object era_pxd = era_data_declarations();
            if (truthy(era_pxd.attr("exists")())) copy(era_pxd, join(parent, "era_data.pxd"));
        }

        for (py::handle include : source_dir.attr("glob")("*.pxi"))
            if (truthy(include.attr("is_file")())) copy(include, join(parent, include.attr("name")));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        build_error_in(cat({py::str("Failed to stage required module "), str_of(module), py::str(" from "),
                            str_of(source), py::str(": "), str_of(e.value())}),
                       e);
    }
}

py::str ensure_staged_pyx(py::object staging_dir) {
    py::object root = path_of(staging_dir);
    py::iterator found = py::iter(root.attr("rglob")("*.pyx"));
    if (found == py::iterator::sentinel())
        build_error(cat({py::str("No Cython .pyx sources were staged under "), str_of(root)}));
    // The translator expands the pattern: a staging directory under a
    // temporary location whose name holds glob characters ("[", "*", "?")
    // is escaped, or it would match other files or none.
    py::object base = py::module_::import("glob").attr("escape")(str_of(root));
    return str_of(g("os").attr("path").attr("join")(base, "**", "*.pyx"));
}

}  // namespace

void register_wheel_staging(py::module_& m) {
    m.def("_copy_checkout_file", &copy_checkout_file, py::arg("src"), py::arg("dst"),
          "_copy_checkout_file(src, dst) -> str\n"
          "\n"
          "Copy one checkout file for the wheel; a link out of the checkout is a BuildError.");
    m.def("_resolve_allowlist_source", &resolve_allowlist_source, py::arg("module"),
          "_resolve_allowlist_source(module: str) -> Optional[Path]\n"
          "\n"
          "Resolve an allowlisted module name to a concrete repo path.");
    m.def("_stage_allowlisted_module", &stage_allowlisted_module, py::arg("module"), py::arg("staging_dir"),
          "_stage_allowlisted_module(module: str, staging_dir: Path) -> None\n"
          "\n"
          "Stage one allowlisted module into the build directory.\n"
          "\n"
          "Builds copy to the canonical module path so Cython sees valid package\n"
          "names instead of ``*.mod`` components.");
    m.def("_ensure_staged_pyx", &ensure_staged_pyx, py::arg("staging_dir"),
          "_ensure_staged_pyx(staging_dir: Path) -> str\n"
          "\n"
          "Return the staged .pyx glob or fail if the staged build has no Cython sources.");
}

}  // namespace tmn::deployment
