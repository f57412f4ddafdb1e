"""Fixtures of the runtime tests: one fixture era with the built per-era
modules, served by the platform stand-in on loopback, a signed-up wallet,
and runtimes bootstrapped from it by the real sync into fresh data
directories."""

from __future__ import annotations

import pathlib

import pytest

from era_kit import serving

from tallowmere import auth
from tallowmere._platform_standin import DEFAULT_INVITE_CODE, build_fixture_era
from tallowmere._runtime import bootstrap_runtime, runtime_module_sources

KEY = "0x" + "5c" * 32


@pytest.fixture(scope="session")
def era(tmp_path_factory):
    return build_fixture_era(tmp_path_factory.mktemp("runtime-era1"), modules=runtime_module_sources(), n_found_signals=3)


@pytest.fixture(scope="module")
def standin(era):
    """The server of one test module (its threads end with the module)."""
    with serving(era) as server:
        yield server


@pytest.fixture(scope="module")
def wallet(standin):
    am = auth.AuthManager(KEY, standin.api_url, invite_code=DEFAULT_INVITE_CODE)
    am.authenticate()
    return am


def bootstrap(wallet, standin, data_dir, **config):
    settings = {"data_dir": str(data_dir), "server_url": standin.api_url}
    settings.update(config)
    return bootstrap_runtime(wallet, settings, None)


def open_era(runtime, wallet):
    """Open the runtime's era vault and reconstruct its data, as the search handle does."""
    seed = pathlib.Path(runtime.data_dir, "shuffle_seed.enc").read_bytes()
    runtime.era_data.initialize(seed, wallet.wallet_secret, runtime.era_id)
    runtime.evaluator.init_reconstruction(shuffle_blob=seed, wallet_secret=wallet.wallet_secret,
                                          era_id=runtime.era_id)
    return seed


@pytest.fixture()
def runtime(wallet, standin, tmp_path):
    """A freshly bootstrapped runtime, vault closed."""
    rt = bootstrap(wallet, standin, tmp_path / "data")
    yield rt
    rt.close()


@pytest.fixture(scope="module")
def ready(wallet, standin, tmp_path_factory):
    """A bootstrapped runtime whose era is open and reconstructed (shared by a module's tests)."""
    rt = bootstrap(wallet, standin, tmp_path_factory.mktemp("ready") / "data")
    open_era(rt, wallet)
    yield rt
    rt.close()


def rot(name, *children):
    return {"type": "rotation", "node": name, "children": list(children)}


def feat(name):
    return {"type": "feature", "node": name}


def lit(kind, value):
    return {"type": kind, "node": value}
