"""Small fixture eras whose files a test rewrites, served by the platform
stand-in on loopback, and a runtime bootstrapped from one by the real sync."""

from __future__ import annotations

import contextlib
import os

from tallowmere import auth
from tallowmere._platform_standin import DEFAULT_INVITE_CODE, PlatformState, StandinServer, build_fixture_era
from tallowmere._platform_standin.fixture import _describe
from tallowmere._runtime import bootstrap_runtime, runtime_module_sources
from tallowmere._runtime.feature_files import read_feature_file, write_feature_file

KEY = "0x" + "5c" * 32
FEATURE = "feature_basis_perp_3f08ad"  # a planted effect of the fixture era
RETURNS = "feature_returns_perp_d31a72"
FILES = {"feature": f"features/hltop100/{FEATURE}.arrow", "returns": f"features/hltop100/{RETURNS}.arrow",
         "veil": "roster_veils/hltop100/roster_veil.arrow"}


@contextlib.contextmanager
def serving(era):
    """The loopback stand-in serving `era`, trusted through SSL_CERT_FILE
    while it runs (the variable is given back after)."""
    state = PlatformState()
    state.publish_era(era)
    previous = os.environ.get("SSL_CERT_FILE")
    with StandinServer(state) as server:
        os.environ["SSL_CERT_FILE"] = server.ca_file
        try:
            yield server
        finally:
            if previous is None:
                os.environ.pop("SSL_CERT_FILE", None)
            else:
                os.environ["SSL_CERT_FILE"] = previous


@contextlib.contextmanager
def rewritten_era_runtime(tmp_path, T=40, N=6, **changes):
    """(runtime, wallet) over a fixture era of T rows and N instruments whose
    files named in `changes` ("feature", "returns", "veil") are rewritten by
    the given functions of their matrices; the manifest lists the new files."""
    era = build_fixture_era(tmp_path / "era", modules=runtime_module_sources(), T=T, N=N, n_found_signals=2)
    for name, change in changes.items():
        rel = FILES[name]
        write_feature_file(era.root / rel, change(read_feature_file(era.root / rel)))
        era.files[rel] = _describe(era.root / rel, era.files[rel].kind)
    era.write_manifest()
    with serving(era) as server:
        am = auth.AuthManager(KEY, server.api_url, invite_code=DEFAULT_INVITE_CODE)
        am.authenticate()
        rt = bootstrap_runtime(am, {"data_dir": str(tmp_path / "data"), "server_url": server.api_url}, None)
        try:
            yield rt, am
        finally:
            rt.close()
