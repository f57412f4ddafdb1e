"""Sync against the loopback platform stand-in.

1. A full sync of a 200 MB fixture era (50 feature files of 4 MB) into a
   fresh directory with 8 workers, beside a plain-Python peer on the same
   server: manifest by urllib, then every file in ranged urllib requests on an
   8-thread pool, hashed with hashlib, written and renamed.
2. A sync whose manifest version did not change, on a data directory whose
   manifest lists 1,000 entries, beside one bare urllib GET of the version
   endpoint (the least any check costs).

Interleaved rounds after a warm-up; medians.

    PYTHONPATH=python python bench/bench_sync.py
"""

from __future__ import annotations

import hashlib
import json
import os
import pathlib
import shutil
import statistics
import sys
import tempfile
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor

from tallowmere import auth
from tallowmere._platform_standin import DEFAULT_INVITE_CODE, PlatformState, StandinServer, build_fixture_era
import tallowmere.sync as sync

KEY = "0x" + "3e" * 32
CHUNK = 8 * 1024 * 1024


def names(n, prefix="feature_bench"):
    return tuple(f"{prefix}_{k:04d}_{k * 7919 % 0xFFFFFF:06x}" for k in range(n))


def peer_sync(api_url, token, target):
    req = urllib.request.Request(api_url + "/data/manifest", headers={"Authorization": f"Bearer {token}"})
    with urllib.request.urlopen(req, timeout=30) as r:
        manifest = json.loads(r.read())

    def one(item):
        rel, entry = item
        path = target / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        tmp = path.with_name(path.name + ".tmp")
        h = hashlib.sha256()
        size = entry["size_bytes"]
        with open(tmp, "wb") as f:
            offset = 0
            while offset < size:
                end = min(size - 1, offset + CHUNK - 1)
                rq = urllib.request.Request(f"{manifest['base_url']}/{rel}",
                                            headers={"Range": f"bytes={offset}-{end}"})
                with urllib.request.urlopen(rq, timeout=30) as r:
                    body = r.read()
                f.write(body)
                h.update(body)
                offset += len(body)
        if h.hexdigest() != entry["sha256"]:
            raise RuntimeError(f"digest mismatch for {rel}")
        os.replace(tmp, path)

    with ThreadPoolExecutor(8) as pool:
        list(pool.map(one, manifest["files"].items()))


def median_ms(samples):
    return statistics.median(samples) * 1000.0


def full_sync(work, server, am):
    times = {"sync": [], "peer": []}
    for round_ in range(6):
        for kind in ("sync", "peer"):
            target = work / f"{kind}-{round_}"
            target.mkdir()
            t0 = time.perf_counter()
            if kind == "sync":
                sync.SyncManager(str(target), server.api_url, am.get_token).sync()
            else:
                peer_sync(server.api_url, am.get_token(), target)
            if round_:
                times[kind].append(time.perf_counter() - t0)
            shutil.rmtree(target)
    return median_ms(times["sync"]), median_ms(times["peer"])


def unchanged(work, server, am):
    target = work / "unchanged"
    target.mkdir()
    manager = sync.SyncManager(str(target), server.api_url, am.get_token)
    manager.sync()
    manager = sync.SyncManager(str(target), server.api_url, am.get_token)
    url = server.api_url + "/data/manifest/version"
    times = {"sync": [], "peer": []}
    for round_ in range(41):
        t0 = time.perf_counter()
        manager.sync()
        t1 = time.perf_counter()
        req = urllib.request.Request(url, headers={"Authorization": f"Bearer {am.get_token()}"})
        with urllib.request.urlopen(req, timeout=30) as r:
            r.read()
        t2 = time.perf_counter()
        if round_:
            times["sync"].append(t1 - t0)
            times["peer"].append(t2 - t1)
    return median_ms(times["sync"]), median_ms(times["peer"])


def main():
    work = pathlib.Path(tempfile.mkdtemp(prefix="bench-sync-"))
    try:
        big = build_fixture_era(work / "big", era_id=1, T=2048, N=256, features=names(50))
        size = sum(f.size_bytes for f in big.files.values())
        small = build_fixture_era(work / "many", era_id=1, T=8, N=2, features=names(996, "feature_many"))
        rows = []
        for fixture, job in ((big, "full"), (small, "unchanged")):
            state = PlatformState()
            state.publish_era(fixture)
            with StandinServer(state) as server:
                os.environ["SSL_CERT_FILE"] = server.ca_file
                am = auth.AuthManager(KEY, server.api_url, invite_code=DEFAULT_INVITE_CODE)
                am.authenticate()
                if job == "full":
                    ours, peer = full_sync(work, server, am)
                    rows.append((f"full sync, {len(fixture.files)} files, {size / 1e6:.0f} MB, 8 workers", ours,
                                 "urllib + hashlib ranged, 8 threads", peer))
                else:
                    ours, peer = unchanged(work, server, am)
                    rows.append((f"unchanged version, {len(fixture.files)} manifest entries", ours,
                                 "one urllib GET of the version", peer))
        print("| case | ms | peer | peer ms | ratio |")
        print("|---|---:|---|---:|---:|")
        for case, ours, peer_name, peer in rows:
            print(f"| {case} | {ours:.1f} | {peer_name} | {peer:.1f} | {ours / peer:.2f} |")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
