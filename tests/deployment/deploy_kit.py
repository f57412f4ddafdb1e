"""Test kit for the release tooling: a small source checkout, a cythonizer that
writes real C extension sources, fake cross tool chains and binary headers."""

from __future__ import annotations

import glob
import stat
import sys
import textwrap
from pathlib import Path

ROOT_IMPORTS = (
    "from src.obfuscation import data_obfuscation as _data_obfuscation\n"
    "from src.obfuscation.errors import DecryptionError\n"
    "from src.functions._kinded_forms import CostResult\n"
)

_RULE = "# " + "-" * 75
_REGISTRY_STATEMENTS = [
    ("simulator_engine.cost_engines.registry", ["COST_ENGINE_REGISTRY as _COST_ENGINE_REGISTRY"]),
    ("simulator_engine.pnl_engines.registry", ["PNL_ENGINE_REGISTRY as _PNL_ENGINE_REGISTRY"]),
    ("simulator_engine.liquidity_transforms",
     ["LIQUIDITY_TRANSFORM_REGISTRY", "BaseLiquidityTransform", "TopNMaskTransform", "RankWeightTransform"]),
    ("simulator_engine.weight_quality_checks",
     ["WEIGHT_QUALITY_CHECK_REGISTRY", "BaseWeightQualityCheck", "AbsWeightSumCheck", "TurnoverMinCheck",
      "UniverseCoverageCheck", "NonZeroRowsCheck"]),
    ("simulator_engine.scoring_presets",
     ["QUALITY_SCORE_PRESET_REGISTRY", "OBJECTIVE_FUNCTION_PRESET_REGISTRY", "BaseScoringPreset", "ClassicPreset",
      "CalmarAdjustedPreset"]),
    ("simulator_engine.custom_stat_engines", ["CUSTOM_STAT_ENGINE_REGISTRY", "BaseCustomStatEngine"]),
]
REGISTRY_IMPORTS = "".join(
    line + "\n"
    for line in ["", _RULE, "# Engine registries (canonical sources are the per-kind packages)", _RULE, ""]
    + [ln for mod, names in _REGISTRY_STATEMENTS
       for ln in [f"from {mod} import ("] + [f"    {n}," for n in names] + [")"]]
)
ROOT_REPLACEMENT = 'include "standalone_support.pxi"\n'
REGISTRY_REPLACEMENT = "\n# Standalone engine registries are provided by standalone_support.pxi.\n"

BACKTEST_SOURCE = (
    "# cython: language_level=3\n"
    + ROOT_IMPORTS
    + "import numpy as np\n"
    + REGISTRY_IMPORTS
    + "\ncdef class Backtester:\n    pass\n"
)

SMOKE_TEST = textwrap.dedent(
    """
    class TestLA01ConstructionValidKey:
        def test_valid_key_without_prefix(self):
            assert True
    """
)


def module_c(stem: str) -> str:
    """C source of an importable extension module named stem (what the translator would write)."""
    return textwrap.dedent(
        f"""\
        #define PY_SSIZE_T_CLEAN
        #include <Python.h>
        static struct PyModuleDef def = {{PyModuleDef_HEAD_INIT, "{stem}", NULL, -1, NULL}};
        PyMODINIT_FUNC PyInit_{stem}(void) {{
            PyObject *m = PyModule_Create(&def);
            if (m && PyModule_AddStringConstant(m, "ORIGIN", "{stem}.pyx") < 0) {{ Py_DECREF(m); return NULL; }}
            return m;
        }}
        """
    )


class FakeCythonize:
    """In-process translator: writes an extension module's C source beside each .pyx."""

    def __init__(self, fail: Exception | None = None):
        self.calls = []
        self.fail = fail

    def __call__(self, sources, compiler_directives=None):
        self.calls.append((sources, compiler_directives))
        if self.fail is not None:
            raise self.fail
        paths = glob.glob(sources, recursive=True) if isinstance(sources, str) else list(sources)
        for p in paths:
            Path(p).with_suffix(".c").write_text(module_c(Path(p).stem))
        return ["ignored"]


def write(path: Path, text: str | bytes = "") -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(text, bytes):
        path.write_bytes(text)
    else:
        path.write_text(text)
    return path


def make_checkout(root: Path) -> Path:
    """A source checkout holding every module of WHEEL_ALLOWLIST in the layouts the build reads."""
    src = root / "src"
    # functions.rotations: a package below src with a translated module two levels down.
    write(src / "functions/rotations/__init__.py", "")
    write(src / "functions/rotations/longitudinal/__init__.py", "")
    write(src / "functions/rotations/longitudinal/ring.pyx", "def ring():\n    return 1\n")
    write(src / "functions/filtrations.py", "FILTRATIONS = 1\n")
    write(src / "functions/reductions/__init__.py", "REDUCTIONS = 1\n")
    write(src / "functions/aggregators.py", "AGGREGATORS = 1\n")
    for leaf in ["dag_inspector", "formula_runner", "correlation", "lot_conductor", "live_evaluation",
                 "checkpointing", "live_analytics", "host_sniffer"]:
        write(src / f"simulator_engine/{leaf}.py", f"NAME = {leaf!r}\n")
    write(src / "simulator_engine/backtest.pyx", BACKTEST_SOURCE)
    write(src / "simulator_engine/backtest_standalone_support.pxi", "# standalone registries\n")
    write(src / "data_platform/era_data/era_data.pxd", "cdef class Vault:\n    pass\n")
    write(src / "obfuscation/_openssl_hmac.h", "/* hmac */\n")
    lib = root / "tallowmere_library/src/tallowmere"
    for leaf in ["auth", "obfuscation", "submit", "quest_ledger", "quest_insights", "quest_blueprints",
                 "bot_enrolment", "deployment"]:
        write(lib / f"{leaf}.py", f"NAME = {leaf!r}\n")
    write(lib / "sync.pyx", "def sync():\n    return 1\n")
    write(lib / "sync.pxd", "cdef int sync_level\n")
    write(lib / "library.pxi", "# shared include\n")
    write(lib / "skills/searching.md", "# Searching\n")
    write(lib / "data/vocabulary.json", '{"words": []}\n')
    write(lib / "data/heartbeat_checklist.md", "- [ ] heartbeat\n")
    write(root / "tests/tallowmere_library/test_auth.py", SMOKE_TEST)
    return root


def read_only_checkout(root: Path) -> Path:
    """make_checkout's checkout with every file read-only, as some checkouts and source stores hand them out."""
    make_checkout(root)
    for path in root.rglob("*"):
        if path.is_file():
            path.chmod(0o444)
    return root


def executable(path: Path, body: str) -> Path:
    write(path, f"#!{sys.executable}\n" + textwrap.dedent(body))
    path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return path


# A compiler stand-in: `fakecc FORMAT MACHINE <compile arguments>` writes a
# binary header of FORMAT for MACHINE at the -o path, and logs its arguments
# as one line to $FAKE_TOOL_LOG. $FAKE_CC_FAIL ("text:status") makes it exit
# with status for an output path that contains text.
FAKE_CC = """
import json, os, sys
fmt, machine, args = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
log = os.environ.get("FAKE_TOOL_LOG")
if log:
    with open(log, "a") as fh:
        fh.write(json.dumps(["cc", fmt, machine] + args) + "\\n")
out = args[args.index("-o") + 1]
fail = os.environ.get("FAKE_CC_FAIL")
if fail and fail.rsplit(":", 1)[0] in out:
    sys.exit(int(fail.rsplit(":", 1)[1]))
if fmt == "elf":
    header = b"\\x7fELF\\x02\\x01\\x01" + bytes(11) + machine.to_bytes(2, "little") + bytes(44)
elif fmt == "macho":
    header = b"\\xcf\\xfa\\xed\\xfe" + machine.to_bytes(4, "little") + bytes(24)
else:
    header = bytearray(256)
    header[0:2] = b"MZ"
    header[60:64] = (128).to_bytes(4, "little")
    header[128:132] = b"PE\\0\\0"
    header[132:134] = machine.to_bytes(2, "little")
with open(out, "wb") as fh:
    fh.write(bytes(header))
"""

# A strip stand-in: `fakestrip STATUS <path>` logs and exits with STATUS.
FAKE_STRIP = """
import json, os, sys
log = os.environ.get("FAKE_TOOL_LOG")
if log:
    with open(log, "a") as fh:
        fh.write(json.dumps(["strip"] + sys.argv[1:]) + "\\n")
sys.exit(int(sys.argv[1]))
"""

CROSS_COMPILERS = {
    "manylinux_2_17_aarch64": ("elf", 183),
    "macosx_11_0_x86_64": ("macho", 16777223),
    "macosx_11_0_arm64": ("macho", 16777228),
    "win_amd64": ("pe", 34404),
}


def elf(machine: int, order: int = 1, size: int = 64, elf_class: int = 2) -> bytes:
    head = bytearray(max(size, 20))
    head[0:4] = b"\x7fELF"
    head[4] = elf_class
    head[5] = order
    head[18:20] = machine.to_bytes(2, "little" if order == 1 else "big")
    return bytes(head[:size])


def macho(cpu: int, big: bool = False, size: int = 32) -> bytes:
    magic = b"\xfe\xed\xfa\xcf" if big else b"\xcf\xfa\xed\xfe"
    head = magic + cpu.to_bytes(4, "big" if big else "little") + bytes(max(size - 8, 0))
    return head[:size]


def pe(machine: int, offset: int = 64, size: int | None = None) -> bytes:
    size = size if size is not None else max(offset + 6, 64)
    head = bytearray(max(size, offset + 6, 64))
    head[0:2] = b"MZ"
    head[60:64] = offset.to_bytes(4, "little")
    head[offset:offset + 4] = b"PE\0\0"
    head[offset + 4:offset + 6] = machine.to_bytes(2, "little")
    return bytes(head[:size])


def temp_dirs(base: Path, prefix: str) -> list[Path]:
    return sorted(p for p in base.iterdir() if p.name.startswith(prefix))
