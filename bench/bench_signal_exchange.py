"""Processor time of one exchange of the search's pooled signal transport.

The platform stand-in runs in a child process (pinned to --standin-core);
this process (pin it with taskset) sends a poll's GET and a submission's
POST through `_SharedSignalTransport`, over plain HTTP and over HTTPS, and
reports per exchange the least over --passes passes of the mean thread time
(`time.thread_time`) of --repeats warm exchanges: the whole exchange, and
the same exchange on the kept connection split into the request sent, the
answer's head read (`getresponse`) and the body read.

    PYTHONPATH=python taskset -c 12 python bench/bench_signal_exchange.py \
        [--standin-core 14] [--repeats 400] [--passes 7]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
import types

KEY = "0x" + "5e" * 32
GRAPH = {"root": {"type": "rotation", "node": "longitudinal_mean",
                  "children": [{"type": "feature", "node": "feature_returns_perp_d31a72"},
                               {"type": "int", "node": 20}]}}


def serve() -> None:
    from tallowmere import auth
    from tallowmere._platform_standin import DEFAULT_INVITE_CODE, PlatformState, StandinServer, build_fixture_era

    with tempfile.TemporaryDirectory() as tmp:
        era = build_fixture_era(os.path.join(tmp, "era"), era_id=1, T=40, N=6,
                                features=("feature_returns_perp_d31a72",),
                                modules={"backtester_module": b"\x7fELF b", "vault_module": b"\x7fELF v"})
        state = PlatformState()
        state.publish_era(era)
        with StandinServer(state, api_tls=True) as server:
            os.environ["SSL_CERT_FILE"] = server.ca_file
            manager = auth.AuthManager(KEY, server.api_url, invite_code=DEFAULT_INVITE_CODE)
            manager.authenticate()
            print(json.dumps({"http": server.api_url, "https": server.api_https_url, "ca_file": server.ca_file,
                              "token": manager.get_token()}), flush=True)
            # Requests are recorded; the repeats would otherwise grow them without end.
            while sys.stdin.readline():
                state.requests.clear()


def least_mean(fn, repeats: int, passes: int) -> float:
    best = float("inf")
    for _ in range(passes):
        t0 = time.thread_time()
        for _ in range(repeats):
            fn()
        best = min(best, (time.thread_time() - t0) / repeats)
    return best * 1e6


def split(conn, method: str, target: str, body, headers: dict, repeats: int, passes: int) -> tuple:
    best = None
    for _ in range(passes):
        sums = [0.0, 0.0, 0.0]
        for _ in range(repeats):
            t0 = time.thread_time()
            conn.request(method, target, body=body, headers=headers)
            t1 = time.thread_time()
            response = conn.getresponse()
            t2 = time.thread_time()
            while response.read(65536):
                pass
            t3 = time.thread_time()
            sums[0] += t1 - t0
            sums[1] += t2 - t1
            sums[2] += t3 - t2
        if best is None or sum(sums) < sum(best):
            best = sums
    return tuple(s / repeats * 1e6 for s in best)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--standin-core", type=int, default=14)
    ap.add_argument("--repeats", type=int, default=400)
    ap.add_argument("--passes", type=int, default=7)
    ap.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.serve:
        serve()
        return
    child = subprocess.Popen(["taskset", "-c", str(args.standin_core), sys.executable, __file__, "--serve"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        info = json.loads(child.stdout.readline())
        os.environ["SSL_CERT_FILE"] = info["ca_file"]
        import tallowmere.quest_blueprints as qb
        from tallowmere import bot_enrolment

        qb._auth = types.SimpleNamespace(get_token=lambda: info["token"])
        qb._library_runtime = None
        auth = {"Authorization": f"Bearer {info['token']}"}
        payload = {"graph": GRAPH, "universe_id": "hltop100", "signal_pool_id": "core",
                   "is_stats": {"sharpe": 1.5, "turnover": 0.2}, "is_pnl_mi": 0.2,
                   "expression_elapsed_seconds": 0.5}
        for scheme in ("http", "https"):
            bot_enrolment._config["server_url"] = info[scheme]
            client = qb._build_signal_service_client(timeout=10.0)
            transport = client._client
            submitted = client.submit_signal(GRAPH, "hltop100", signal_pool_id="core",
                                             is_stats=payload["is_stats"], is_pnl_mi=0.2,
                                             expression_elapsed_seconds=0.5)
            status_target = f"/signals/status/{submitted.submission_id}"
            post_headers = dict(auth, **{"Idempotency-Key": "bench-key"})
            cases = {
                "poll GET": (lambda: transport.get(status_target, headers=auth), "GET", status_target, None, auth),
                "submission POST": (lambda: transport.post("/signals/submit", json=payload, headers=post_headers),
                                    "POST", "/signals/submit",
                                    json.dumps(payload, separators=(",", ":")).encode(),
                                    dict(post_headers, **{"Content-Type": "application/json"})),
            }
            for name, (whole, method, target, body, headers) in cases.items():
                answer = whole()
                assert answer.status_code in (200, 202), answer.status_code
                for _ in range(50):
                    whole()
                child.stdin.write("\n")
                child.stdin.flush()
                total = least_mean(whole, args.repeats, args.passes)
                conn = transport._local.conn
                parts = split(conn, method, target, body, headers, args.repeats, args.passes)
                child.stdin.write("\n")
                child.stdin.flush()
                print(f"{scheme:5s} {name:16s} whole {total:7.1f} us   request {parts[0]:6.1f}  "
                      f"head {parts[1]:6.1f}  body {parts[2]:6.1f}  (head {parts[1] / sum(parts):.0%} of the split)",
                      flush=True)
    finally:
        child.stdin.close()
        child.wait()


if __name__ == "__main__":
    main()
