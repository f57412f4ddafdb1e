"""The fixture era as a search sees it, for the benchmarks that run the
runtime: the local search's era (its rows, instruments, data seed and found
signals), published by an in-process platform stand-in on loopback, a wallet
registered, the local runtime bootstrapped and its era reconstructed."""

from __future__ import annotations

import contextlib
import os
import pathlib

from tallowmere import auth
from tallowmere._platform_standin import DEFAULT_INVITE_CODE, PlatformState, StandinServer, build_fixture_era
from tallowmere._platform_standin.fixture import SEARCH_ERA_N, SEARCH_ERA_SEED, SEARCH_ERA_T
from tallowmere._platform_standin.market import KNOWN_EFFECTS
from tallowmere._runtime import bootstrap_runtime, runtime_module_sources


@contextlib.contextmanager
def fixture_runtime(tmp: pathlib.Path):
    """Yields the runtime (data directory tmp/data) while the stand-in serves."""
    era = build_fixture_era(tmp / "era", T=SEARCH_ERA_T, N=SEARCH_ERA_N, data_seed=SEARCH_ERA_SEED,
                            n_found_signals=len(KNOWN_EFFECTS), modules=runtime_module_sources())
    state = PlatformState()
    state.publish_era(era)
    with StandinServer(state) as server:
        os.environ["SSL_CERT_FILE"] = server.ca_file
        am = auth.AuthManager("0x" + "5c" * 32, server.api_url, invite_code=DEFAULT_INVITE_CODE)
        am.authenticate()
        rt = bootstrap_runtime(am, {"data_dir": str(tmp / "data"), "server_url": server.api_url}, None)
        seed = pathlib.Path(rt.data_dir, "shuffle_seed.enc").read_bytes()
        rt.era_data.initialize(seed, am.wallet_secret, rt.era_id)
        rt.evaluator.init_reconstruction(shuffle_blob=seed, wallet_secret=am.wallet_secret, era_id=rt.era_id)
        yield rt
