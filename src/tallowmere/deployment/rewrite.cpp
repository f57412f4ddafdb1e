// The standalone rewrite of the staged backtester: its repository imports
// are replaced by the include of standalone_support.pxi, by exact text, so a
// source whose import blocks changed is refused for review instead of being
// half rewritten.
#include <string>
#include <vector>

#include "common.hpp"

namespace tmn::deployment {

namespace {

const char* const kRootImports =
    "from src.obfuscation import data_obfuscation as _data_obfuscation\n"
    "from src.obfuscation.errors import DecryptionError\n"
    "from src.functions._kinded_forms import CostResult\n";

const char* const kRootReplacement = "include \"standalone_support.pxi\"\n";

const char* const kRegistryReplacement = "\n# Standalone engine registries are provided by standalone_support.pxi.\n";

struct RegistryImport {
    const char* module;
    std::vector<const char*> names;
};

std::string registry_imports() {
    const std::string rule = "# " + std::string(75, '-') + "\n";
    std::string text = "\n" + rule + "# Engine registries (canonical sources are the per-kind packages)\n" + rule + "\n";
    const RegistryImport imports[] = {
        {"simulator_engine.cost_engines.registry", {"COST_ENGINE_REGISTRY as _COST_ENGINE_REGISTRY"}},
        {"simulator_engine.pnl_engines.registry", {"PNL_ENGINE_REGISTRY as _PNL_ENGINE_REGISTRY"}},
        {"simulator_engine.liquidity_transforms",
         {"LIQUIDITY_TRANSFORM_REGISTRY", "BaseLiquidityTransform", "TopNMaskTransform", "RankWeightTransform"}},
        {"simulator_engine.weight_quality_checks",
         {"WEIGHT_QUALITY_CHECK_REGISTRY", "BaseWeightQualityCheck", "AbsWeightSumCheck", "TurnoverMinCheck",
          "UniverseCoverageCheck", "NonZeroRowsCheck"}},
        {"simulator_engine.scoring_presets",
         {"QUALITY_SCORE_PRESET_REGISTRY", "OBJECTIVE_FUNCTION_PRESET_REGISTRY", "BaseScoringPreset",
          "ClassicPreset", "CalmarAdjustedPreset"}},
        {"simulator_engine.custom_stat_engines", {"CUSTOM_STAT_ENGINE_REGISTRY", "BaseCustomStatEngine"}},
    };
    for (const RegistryImport& imp : imports) {
        text += std::string("from ") + imp.module + " import (\n";
        for (const char* name : imp.names) text += std::string("    ") + name + ",\n";
        text += ")\n";
    }
    return text;
}

// The staged copy carries its source's permission bits, so the copy of a
// read-only checkout is read-only too and cannot be opened for writing by
// its owner. The new text goes to a file of its own beside it, which then
// takes the staged file's mode and its place; a write that fails part way
// leaves the staged copy as it was. A link is written through to its target,
// and a file in a directory that takes no new name is written in place.
void write_replacing(py::handle path, py::handle text) {
    py::object os = g("os");
    py::object target = os.attr("path").attr("realpath")(path);
    py::object mode = steal(PyNumber_And(os.attr("stat")(target).attr("st_mode").ptr(), py::int_(07777).ptr()));
    py::object made;
    try {
        made = g("tempfile").attr("mkstemp")(py::arg("dir") = os.attr("path").attr("dirname")(target),
                                             py::arg("prefix") = ".backtester-", py::arg("suffix") = ".tmp");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        path_of(target).attr("write_text")(text, py::arg("encoding") = "utf-8");
        return;
    }
    py::object temp = made[py::int_(1)];
    try {
        os.attr("close")(made[py::int_(0)]);
        path_of(temp).attr("write_text")(text, py::arg("encoding") = "utf-8");
        os.attr("chmod")(temp, mode);
        os.attr("replace")(temp, target);
    } catch (py::error_already_set&) {
        try {
            os.attr("unlink")(temp);
        } catch (py::error_already_set& ignored) {
            if (!is_ordinary(ignored)) throw;
        }
        throw;
    }
}

void rewrite_backtester_for_agent_distribution(py::object backtester_source, py::object strict) {
    py::object path = path_of(backtester_source);
    py::object text;
    try {
        // Universal newlines: CR LF and lone CR read as LF.
        text = path.attr("read_text")(py::arg("encoding") = "utf-8");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        build_error_from(cat({py::str("Failed to read staged backtester source: "), str_of(e.value())}), e);
    }
    py::str root_block(kRootImports);
    py::str registry_block(registry_imports());
    bool has_root_imports = contains(text, root_block);
    bool has_registry_imports = contains(text, registry_block);
    if (!has_root_imports && !has_registry_imports && !truthy(strict)) return;
    if (!has_root_imports)
        build_error(py::str("backtester.pyx import block changed; standalone staging needs review"));
    text = text.attr("replace")(root_block, py::str(kRootReplacement), 1);
    if (!has_registry_imports)
        build_error(py::str("backtester.pyx registry import block changed; standalone staging needs review"));
    text = text.attr("replace")(registry_block, py::str(kRegistryReplacement), 1);
    try {
        write_replacing(path, text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        build_error_from(cat({py::str("Failed to write staged standalone backtester source: "), str_of(e.value())}), e);
    }
}

}  // namespace

void register_rewrite(py::module_& m) {
    m.def("_rewrite_backtester_for_agent_distribution", &rewrite_backtester_for_agent_distribution,
          py::arg("backtester_source"), py::arg("strict") = true,
          "_rewrite_backtester_for_agent_distribution(backtester_source: Path, strict: bool = True) -> None\n"
          "\n"
          "Make the staged per-era backtester independent of repo-local modules.");
}

}  // namespace tmn::deployment
