"""Per-era module files: names, checks against the manifest, loading by file
location, and the Python side of the two native host modules.

An era ships "backtester-<tag>.so" (kind "backtester_module", required) and
"era_data-<tag>.so" (kind "vault_module", optional) for each platform tag;
onboarding loads them from the data directory as the modules `backtester`
and `era_data`. Before anything of them runs, the runtime checks each file's
size and SHA-256 against the manifest entry of that very file name: a file
the manifest does not list, or lists with other digests, is refused.

The two modules built from src/era_runtime/ hand themselves at import to
`bind_backtester_module` / `bind_era_data_module`, which give them the local
runtime's operations.
"""

from __future__ import annotations

import hashlib
import importlib.util
import json
import os
import pathlib
import sys
from collections.abc import Mapping
from typing import Any, Optional

from tallowmere._runtime import era_vault
from tallowmere.utils.error_text import error_text

__all__ = ["BACKTESTER_KIND", "VAULT_KIND", "ERA_DATA_MODULE_QUALNAME", "module_file_name", "platform_tag",
           "runtime_module_sources", "verify_module_file", "load_extension", "load_per_era_backtester",
           "load_vault_module", "bind_backtester_module", "bind_era_data_module", "manifest_files"]

BACKTESTER_KIND = "backtester_module"
VAULT_KIND = "vault_module"
_FILE_PREFIX = {BACKTESTER_KIND: "backtester-", VAULT_KIND: "era_data-"}
_MODULE_NAME = {BACKTESTER_KIND: "backtester", VAULT_KIND: "era_data"}
# The platform package's own name of its era data module. Nothing of this
# system registers it, so onboarding's local build always asks
# `_load_vault_module()` for the module.
ERA_DATA_MODULE_QUALNAME = "data_platform.era_data"
RUNTIME_API = 1
_BUILT_DIR = pathlib.Path(__file__).resolve().parent / "era_modules"


def platform_tag() -> str:
    """The running platform's tag, as the sync module reports it (e.g. linux_x86_64)."""
    from tallowmere.sync import CURRENT_PLATFORM

    return str(CURRENT_PLATFORM)


def module_file_name(kind: str, tag: Optional[str] = None) -> str:
    """The file name of a per-era module in the data directory and the manifest."""
    return f"{_FILE_PREFIX[kind]}{tag or platform_tag()}.so"


def runtime_module_sources() -> dict:
    """The built host modules, by manifest kind, for a fixture era's `modules`.

    Raises FileNotFoundError naming the build step when they are not built.
    """
    out = {}
    for kind, name in _MODULE_NAME.items():
        path = _BUILT_DIR / f"{name}.so"
        if not path.is_file():
            raise FileNotFoundError(
                f"the per-era host module {name} is not built ({path} is missing): run tools/devbuild "
                f"(or tools/devbuild era_runtime__{name}), or install the package")
        out[kind] = str(path)
    return out


def manifest_files(manifest: Any, data_dir: Optional[str] = None) -> dict:
    """The `files` mapping of a manifest record or mapping; without entries,
    that of manifest.json in `data_dir` (onboarding's local manifest has none)."""
    files = manifest.get("files") if isinstance(manifest, Mapping) else getattr(manifest, "files", None)
    if isinstance(files, Mapping) and files:
        return dict(files)
    if data_dir:
        path = os.path.join(data_dir, "manifest.json")
        if os.path.isfile(path):
            with open(path, "rb") as fh:
                data = json.loads(fh.read().decode("utf-8"))
            if isinstance(data, Mapping) and isinstance(data.get("files"), Mapping):
                return dict(data["files"])
    return {}


_open_regular = era_vault.open_regular


def _sha256_file(path: str) -> tuple:
    """(hex SHA-256, size) of a regular file (`_open_regular`), hashed and read
    by the library's native loop (no Python-level reads)."""
    with _open_regular(path) as fh:
        digest = hashlib.file_digest(fh, "sha256").hexdigest()
        size = fh.tell()
    return digest, size


def verify_module_file(data_dir: str, manifest: Any, kind: str, *, required: bool) -> Optional[str]:
    """The path of the per-era module file of `kind` once it matches the manifest.

    None when the module is optional and neither listed nor present. Raises
    RuntimeError when a required module is missing or not listed, and
    `tallowmere.sync.IntegrityError` when the file's size or SHA-256 differs
    from its manifest entry (or the manifest lists it under another kind).
    """
    from tallowmere.sync import IntegrityError

    rel = module_file_name(kind)
    path = os.path.join(data_dir, rel)
    entry = manifest_files(manifest, data_dir).get(rel)
    present = os.path.exists(path)
    if entry is None:
        if present:
            raise IntegrityError(f"Per-era module {rel} is not listed in the manifest; refusing to load it")
        if required:
            raise RuntimeError(f"The era publishes no {kind} {rel} for this platform. Run sync/register again.")
        return None
    if not present:
        if required:
            raise RuntimeError(f"Per-era backtester runtime is required at {path}. Run sync/register again.")
        raise IntegrityError(f"Per-era module {rel} listed in the manifest is missing at {path}")
    if not isinstance(entry, Mapping) or entry.get("kind") != kind:
        raise IntegrityError(f"Per-era module {rel} is not listed as a {kind} in the manifest")
    digest, size = _sha256_file(path)
    expected, expected_size = entry.get("sha256"), entry.get("size_bytes")
    if digest != expected or (expected_size not in (None, 0) and size != expected_size):
        raise IntegrityError(f"Per-era module {rel} does not match the manifest: sha256 {digest}, "
                             f"size {size}; manifest sha256 {expected}, size {expected_size}")
    return path


def load_extension(module_name: str, path: str) -> Any:
    """The module `module_name` of the file at `path`, loaded by file location
    (a module already registered under that name from that file is reused)."""
    known = sys.modules.get(module_name)
    if known is not None and getattr(known, "__file__", None) == path:
        return known
    spec = importlib.util.spec_from_file_location(module_name, path)
    if spec is None or spec.loader is None:
        raise RuntimeError(f"Could not create import spec for {path}")
    module = importlib.util.module_from_spec(spec)
    sys.modules[module_name] = module
    try:
        spec.loader.exec_module(module)
    except Exception:
        if sys.modules.get(module_name) is module:
            del sys.modules[module_name]
        raise
    return module


def load_per_era_backtester(data_dir: Optional[str]) -> Any:
    """The runtime's own per-era loader (what onboarding's loader does): the
    era data module first when its file is present, then the backtester,
    which it returns. Errors are RuntimeError, caused by the module's error."""
    root = os.path.expanduser(data_dir or "~/.tallowmere/")
    path = os.path.join(root, module_file_name(BACKTESTER_KIND))
    if not os.path.exists(path):
        raise RuntimeError(f"Per-era backtester runtime is required at {path}. Run sync/register again.")
    try:
        vault_path = os.path.join(root, module_file_name(VAULT_KIND))
        if os.path.exists(vault_path):
            load_extension("era_data", vault_path)
        return load_extension("backtester", path)
    except Exception as exc:
        raise RuntimeError(f"Per-era backtester runtime failed to load at {path}: {error_text(exc)}") from exc


def load_vault_module(data_dir: Optional[str] = None, manifest: Any = None) -> Any:
    """The per-era data module.

    Without `data_dir`: the module registered as `era_data`, else the local
    runtime's Python vault (`tallowmere._runtime.era_vault`). With it: the
    era data module file of that directory once it matches the manifest (the
    registered module when it was loaded from that very file), else the
    Python vault.
    """
    known = sys.modules.get("era_data")
    if data_dir is None:
        if known is not None and callable(getattr(known, "initialize", None)):
            return known
        return era_vault
    path = verify_module_file(data_dir, manifest, VAULT_KIND, required=False)
    if path is None:
        return era_vault
    return load_extension("era_data", path)


# ---------------------------------------------------------------- the native modules' Python side

def bind_backtester_module(module: Any) -> Any:
    """Give the native `backtester` module the engine's operations."""
    from tallowmere._runtime import backtest, feature_files

    module.RUNTIME_API = RUNTIME_API
    module.reconstruct_feature = _reconstruct_feature
    module.run_backtest_matrix = backtest.run_backtest_matrix
    module.pnl_correlation = backtest.pnl_correlation
    module.pnl_mi = backtest.pnl_mi
    module.read_feature_file = feature_files.read_feature_file
    return module


def _reconstruct_feature(file_path: str, valid_universe_id: Optional[str] = None) -> Any:
    from tallowmere._runtime.feature_files import read_feature_file

    return read_feature_file(file_path)


def bind_era_data_module(module: Any) -> Any:
    """Give the native `era_data` module a vault bound to the directory of its file."""

    def data_dir() -> Optional[str]:
        path = getattr(module, "__file__", None)
        return os.path.dirname(os.path.abspath(path)) if path else None

    module.RUNTIME_API = RUNTIME_API
    return era_vault.bind(module, era_vault.VaultCore(data_dir))
