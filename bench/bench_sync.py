"""Sync against the platform stand-in, served by a child process on loopback
(so the server does not share the client's interpreter lock).

1. A full sync of a 200 MB fixture era (50 feature files of 4 MB) into a
   fresh directory with 8 workers, beside a plain-Python peer on the same
   server: manifest by urllib, then every file in ranged urllib requests on an
   8-thread pool, hashed with hashlib, written and renamed.
2. An era transition of that era to the next one, in which 5 of the 50
   feature files changed, beside a full sync of the next era into a fresh
   directory.
3. A sync whose manifest version did not change, on a data directory whose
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
import subprocess
import sys
import tempfile
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor

KEY = "0x" + "3e" * 32
CHUNK = 8 * 1024 * 1024


def names(n, prefix="feature_bench"):
    return tuple(f"{prefix}_{k:04d}_{k * 7919 % 0xFFFFFF:06x}" for k in range(n))


def serve(work):
    """The child: builds the eras, serves them and switches the current era on
    the commands it reads ("use big", "use next", "use many")."""
    from tallowmere._platform_standin import PlatformState, StandinServer, build_fixture_era, next_fixture_era

    work = pathlib.Path(work)
    eras = {"big": build_fixture_era(work / "big", era_id=1, T=2048, N=256, features=names(50))}
    eras["next"] = next_fixture_era(eras["big"], work / "next", changed_features=5)
    eras["many"] = build_fixture_era(work / "many", era_id=7, T=8, N=2, features=names(996, "feature_many"))
    state = PlatformState()
    for era in eras.values():
        state.publish_era(era, activate=False)
    with StandinServer(state) as server:
        size = sum(f.size_bytes for f in eras["big"].files.values())
        print(json.dumps({"api_url": server.api_url, "ca_file": server.ca_file, "big_files": len(eras["big"].files),
                          "big_mb": size / 1e6, "many_files": len(eras["many"].files)}), flush=True)
        for line in sys.stdin:
            state.publish_era(eras[line.split()[1]])
            print("ok", flush=True)


class Server:
    def __init__(self, work):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        self.proc = subprocess.Popen([sys.executable, __file__, "--serve", str(work)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env)
        self.info = json.loads(self.proc.stdout.readline())

    def use(self, name):
        self.proc.stdin.write(f"use {name}\n")
        self.proc.stdin.flush()
        assert self.proc.stdout.readline().strip() == "ok"

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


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


def full_sync(sync, work, api_url, get_token):
    times = {"sync": [], "peer": []}
    for round_ in range(8):
        for kind in ("sync", "peer"):
            target = work / f"{kind}-{round_}"
            target.mkdir()
            t0 = time.perf_counter()
            if kind == "sync":
                sync.SyncManager(str(target), api_url, get_token).sync()
            else:
                peer_sync(api_url, get_token(), target)
            if round_:
                times[kind].append(time.perf_counter() - t0)
            shutil.rmtree(target)
    return median_ms(times["sync"]), median_ms(times["peer"])


def transition(sync, work, server, api_url, get_token):
    server.use("big")
    synced = work / "synced-era"
    synced.mkdir()
    sync.SyncManager(str(synced), api_url, get_token).sync()
    times = {"transition": [], "sync": []}
    for round_ in range(6):
        for kind in ("transition", "sync"):
            target = work / f"{kind}-{round_}"
            if kind == "transition":
                shutil.copytree(synced, target)
            else:
                target.mkdir()
            manager = sync.SyncManager(str(target), api_url, get_token)
            server.use("next")
            t0 = time.perf_counter()
            if kind == "transition":
                manager.trigger_era_transition(2)
            else:
                manager.sync()
            if round_:
                times[kind].append(time.perf_counter() - t0)
            if manager._cleanup_thread is not None:
                manager._cleanup_thread.join()
            server.use("big")
            shutil.rmtree(target)
    shutil.rmtree(synced)
    return median_ms(times["transition"]), median_ms(times["sync"])


def unchanged(sync, work, server, api_url, get_token):
    server.use("many")
    target = work / "unchanged"
    target.mkdir()
    sync.SyncManager(str(target), api_url, get_token).sync()
    manager = sync.SyncManager(str(target), api_url, get_token)
    url = api_url + "/data/manifest/version"
    times = {"sync": [], "peer": []}
    for round_ in range(41):
        t0 = time.perf_counter()
        manager.sync()
        t1 = time.perf_counter()
        req = urllib.request.Request(url, headers={"Authorization": f"Bearer {get_token()}"})
        with urllib.request.urlopen(req, timeout=30) as r:
            r.read()
        t2 = time.perf_counter()
        if round_:
            times["sync"].append(t1 - t0)
            times["peer"].append(t2 - t1)
    return median_ms(times["sync"]), median_ms(times["peer"])


def main():
    from tallowmere import auth
    from tallowmere._platform_standin import DEFAULT_INVITE_CODE
    import tallowmere.sync as sync

    work = pathlib.Path(tempfile.mkdtemp(prefix="bench-sync-"))
    server = Server(work / "served")
    try:
        info = server.info
        os.environ["SSL_CERT_FILE"] = info["ca_file"]
        am = auth.AuthManager(KEY, info["api_url"], invite_code=DEFAULT_INVITE_CODE)
        am.authenticate()
        api = info["api_url"]
        server.use("big")
        rows = []
        ours, peer = full_sync(sync, work, api, am.get_token)
        rows.append((f"full sync, {info['big_files']} files, {info['big_mb']:.0f} MB, 8 workers", ours,
                     "urllib + hashlib ranged, 8 threads", peer))
        ours, peer = transition(sync, work, server, api, am.get_token)
        rows.append(("era transition, 5 of 50 features changed", ours, "full sync of the new era", peer))
        ours, peer = unchanged(sync, work, server, api, am.get_token)
        rows.append((f"unchanged version, {info['many_files']} manifest entries", ours,
                     "one urllib GET of the version", peer))
        print("| case | ms | peer | peer ms | ratio |")
        print("|---|---:|---|---:|---:|")
        for case, ours, peer_name, peer in rows:
            print(f"| {case} | {ours:.1f} | {peer_name} | {peer:.1f} | {ours / peer:.2f} |")
    finally:
        server.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--serve"]:
        serve(sys.argv[2])
    else:
        sys.exit(main())
