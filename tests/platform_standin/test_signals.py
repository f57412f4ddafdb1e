"""The signal service routes over loopback HTTP: idempotency, validation,
batches, the status rule, scripted answers and the key log."""

from __future__ import annotations

import hashlib
import json
import math
import ssl

import httpx
import pytest

from tallowmere import auth
from tallowmere._platform_standin import DEFAULT_INVITE_CODE, StandinServer

from .conftest import KEY


def submission(**changes):
    body = {"graph": {"root": {"type": "feature", "node": "feature_returns_perp_d31a72"}},
            "universe_id": "hltop100", "signal_pool_id": "core", "is_stats": {"sharpe": 1.5},
            "is_pnl_mi": 0.2, "expression_elapsed_seconds": 0.5}
    body.update(changes)
    return {k: v for k, v in body.items() if v is not None}


def keyed(body):
    text = json.dumps(body, sort_keys=True, separators=(",", ":"), allow_nan=False)
    return dict(body, idempotency_key="sigsubmit-" + hashlib.sha256(text.encode()).hexdigest())


def post(api, body, path="/signals/submit", key=True):
    headers = {"Idempotency-Key": body["idempotency_key"]} if key and body.get("idempotency_key") else {}
    return api.post(path, content=json.dumps(body), headers={"Content-Type": "application/json", **headers})


def test_same_key_same_submission(api, state):
    body = keyed(submission())
    first = post(api, body)
    assert first.status_code == 202
    answer = first.json()
    assert answer["submission_id"].startswith("sub_") and answer["pool_id"] == answer["signal_pool_id"] == "core"
    assert post(api, body).json() == answer
    assert post(api, body, key=False).json() == answer  # the key in the body alone counts too
    assert len(state.submissions) == 1
    assert state.received_keys == [body["idempotency_key"]] * 2 + [None]

    reused = post(api, dict(submission(is_pnl_mi=0.3), idempotency_key=body["idempotency_key"]))
    assert reused.status_code == 409 and reused.json()["reason"] == "idempotency_key_reused"
    mismatch = api.post("/signals/submit", json=body, headers={"Idempotency-Key": "sigsubmit-other"})
    assert mismatch.status_code == 400 and mismatch.json()["reason"] == "idempotency_key_mismatch"
    unkeyed = submission(universe_id="hltop100")
    assert post(api, unkeyed).json()["submission_id"] != post(api, unkeyed).json()["submission_id"]
    assert len(state.submissions) == 3


@pytest.mark.parametrize("changes, field", [
    ({"graph": None}, "graph"), ({"graph": []}, "graph"), ({"universe_id": ""}, "universe_id"),
    ({"signal_pool_id": ""}, "signal_pool_id"), ({"signal_pool_id": "elsewhere"}, "signal_pool_id"),
    ({"is_stats": [1]}, "is_stats"), ({"is_pnl_mi": "0.2"}, "is_pnl_mi"), ({"is_pnl_mi": True}, "is_pnl_mi"),
    ({"expression_elapsed_seconds": 0}, "expression_elapsed_seconds"),
    ({"is_pnl_mi": 10**400}, "is_pnl_mi"), ({"expression_elapsed_seconds": 10**400}, "expression_elapsed_seconds"),
])
def test_invalid_submissions_are_refused_and_remembered(api, state, changes, field):
    body = keyed(submission(**changes))
    answer = post(api, body)
    assert answer.status_code == 422 and answer.json()["details"]["field"] == field
    assert post(api, body).json() == answer.json() and not state.submissions


def test_non_json_bodies(api, state):
    lone_surrogate = json.dumps(submission(idempotency_key="\ud800")).encode()  # parses, but is no Unicode text
    # A number past every float parses as infinity: kept, it could not be
    # compared under its key nor echoed by a status answer (both were a 500).
    overflowing = json.dumps(keyed(submission(is_stats={"sharpe": 0}))).replace('"sharpe": 0', '"sharpe": 1e999')
    for content in (b"{", b"[1]", b'{"is_pnl_mi": NaN}', b"\xff", b"[" * 100_000 + b"]" * 100_000, lone_surrogate,
                    overflowing.encode(), json.dumps(submission()).replace("0.5}", "-1e999}").encode()):
        answer = api.post("/signals/submit", content=content, headers={"Content-Type": "application/json"})
        assert answer.status_code == 400 and answer.json()["reason"] == "invalid_json"
    assert not state.submissions


@pytest.mark.parametrize("path", ["/signals/submit", "/signals/batch", "/auth/token"])
@pytest.mark.parametrize("streamed", [False, True], ids=["sized", "chunked"])
def test_a_body_past_the_limit_is_refused_whole_and_creates_nothing(api, state, path, streamed):
    """Read to its end and refused with 413, never held in memory: the
    client gets the answer, not a broken pipe, and its connection serves on."""
    from tallowmere._platform_standin import app as standin_app

    limit = standin_app.MAX_REQUEST_BYTES
    padded = keyed(submission(search_state={"pad": "x" * limit}))
    content = json.dumps({"signals": [padded]} if path.endswith("batch") else padded).encode()
    assert len(content) > limit
    if streamed:
        chunks = [content[k:k + (1 << 20)] for k in range(0, len(content), 1 << 20)]
        content = iter(chunks)
    answer = api.post(path, content=content, headers={"Content-Type": "application/json"})
    assert answer.status_code == 413 and answer.json() == {"reason": "body_too_large",
                                                           "details": {"limit_bytes": limit}}
    assert not state.submissions and not state.idempotent_answers
    assert max(len(r.body) for r in state.requests) <= limit
    assert post(api, keyed(submission())).status_code == 202


def test_batch(api, state):
    first = keyed(submission())
    assert post(api, first).status_code == 202
    items = [first, submission(is_pnl_mi=0.01), submission(signal_pool_id=""), "not an object"]
    answer = api.post("/signals/batch", json={"signals": items})
    assert answer.status_code == 200
    body = answer.json()
    assert [r["index"] for r in body["results"]] == [0, 1, 2, 3]
    assert [r["status_code"] for r in body["results"]] == [202, 202, 422, 422]
    assert body["accepted"] == 2 and body["failed"] == 2
    assert body["results"][0]["body"]["submission_id"] == next(iter(state.submissions))
    assert len(state.submissions) == 2
    assert [e["key"] for e in state.key_log if e["route"] == "batch"] == [first["idempotency_key"], None, None, None]
    assert api.post("/signals/batch", json={"signals": {}}).status_code == 400


UNKNOWN = {"root": {"type": "feature", "node": "feature_nowhere_000000"}}
RANK = {"root": {"type": "rotation", "node": "latitudinal_rank",
                 "children": [{"type": "feature", "node": "feature_volume_spot_2f93b6"}]}}


@pytest.mark.parametrize("graph, verdict", [
    (UNKNOWN, {"status": "is_rejected", "rejection_reason": "invalid_expression", "failure_reason": "unknown_name"}),
    ({"root": {"type": "reduction", "node": "flat_scaler", "children": []}},
     {"status": "is_rejected", "rejection_reason": "invalid_expression", "failure_reason": "unknown_name"}),
    ({"root": {"type": "rotation", "node": "longitudinal_mean", "children": [
        {"type": "feature", "node": "feature_volume_spot_2f93b6"}]}},  # no window
     {"status": "is_rejected", "rejection_reason": "invalid_expression", "failure_reason": "evaluation_error"}),
    ({"root": {"type": "rotation", "node": "longitudinal_mean", "params": {"window": 3}, "children": 1}},
     {"status": "is_rejected", "rejection_reason": "invalid_expression", "failure_reason": "evaluation_error"}),
])
def test_status_progression_to_the_services_verdict(api, graph, verdict):
    sid = post(api, submission(graph=graph)).json()["submission_id"]
    seen = [api.get(f"/signals/status/{sid}").json() for _ in range(4)]
    assert [s["status"] for s in seen[:2]] == ["pending", "is_validating"]
    for s in seen[2:]:
        assert {k: s[k] for k in verdict} == verdict
    assert seen[0]["submission_id"] == sid and seen[0]["signal_pool_id"] == "core"
    assert seen[0]["is_stats"] == {"sharpe": 1.5} and seen[0]["payment"] is None


@pytest.mark.parametrize("scalar", [1e300, 1e302])
def test_a_verdict_on_statistics_that_are_not_finite_is_answered(api, state, scalar):
    """Raw weights near the float range give a backtest whose statistics
    overflow (inf, NaN): the verdict still answers, those statistics null."""
    graph = {"root": {"type": "rotation", "node": "numerical_multiply_scalar", "children": [
        {"type": "feature", "node": "feature_volume_spot_2f93b6"}, {"type": "float", "node": scalar}]}}
    raw = {"neutralization": "none", "normalization": "none"}
    sid = post(api, submission(graph=graph, metaparameters=raw)).json()["submission_id"]
    answers = [api.get(f"/signals/status/{sid}") for _ in range(4)]
    assert [a.status_code for a in answers] == [200] * 4
    verdict = answers[2].json()
    assert answers[3].json() == verdict
    assert (verdict["status"], verdict["rejection_reason"], verdict["failure_detail"]) == (
        "is_rejected", "invalid_weights", "weights give statistics that are not finite")
    stats = verdict["is_stats"]
    assert len(stats) == 11 and None in stats.values()
    assert all(v is None or math.isfinite(v) for v in stats.values())


def test_the_verdict_ignores_the_numbers_the_client_reports(api, state, era1):
    answers = []
    for reported in ({"sharpe": 99.0}, {"sharpe": -99.0}):
        sid = post(api, submission(graph=RANK, is_stats=reported, is_pnl_mi=5.0)).json()["submission_id"]
        answers.append([api.get(f"/signals/status/{sid}").json() for _ in range(3)][-1])
    own = state.judge_for(era1).book(RANK)
    for answer in answers:
        assert answer["is_stats"]["sharpe"] == pytest.approx(own.is_sharpe)  # the service's own evaluation
        assert answer["agent_is_pnl_mi"] == 5.0  # what the client said is kept beside it
    # A reported Sharpe ratio of 99 does not make a losing signal pass.
    assert {a["status"] for a in answers} == {"is_rejected"} and own.is_sharpe < 0
    assert {a["rejection_reason"] for a in answers} == {"sharpe_below_threshold"}


def test_status_lookup(api, state, standin):
    sid = post(api, submission()).json()["submission_id"]
    state.set_submission_status(sid, "paid", payment={"amount": 12.5})
    assert {k: api.get(f"/signals/status/{sid}").json()[k] for k in ("status", "payment")} == {
        "status": "paid", "payment": {"amount": 12.5}}
    missing = api.get("/signals/status/sub_nope")
    assert missing.status_code == 404 and missing.json()["reason"] == "not_found"
    # The id is percent-decoded and may hold a slash.
    state.submissions["a/b c"] = state.submissions[sid].__class__("a/b c", None, submission(), state.submissions[
        sid].address, 0.0)
    assert api.get("/signals/status/a%2Fb%20c").json()["submission_id"] == "a/b c"
    # An id that reads like another route is still a status request: no submit is logged, no submit script taken.
    logged = list(state.key_log)
    state.script_signal_answers({"status": 503, "raw": b"busy"}, route="submit")
    assert api.get("/signals/status/x%2Fsignals%2Fsubmit").json()["reason"] == "not_found"
    assert state.key_log == logged and post(api, submission()).status_code == 503
    other = auth.AuthManager("0x" + "77" * 32, standin.api_url, invite_code=DEFAULT_INVITE_CODE)
    other.authenticate()
    foreign = httpx.get(f"{standin.api_url}/signals/status/{sid}",
                        headers={"Authorization": f"Bearer {other.get_token()}"})
    assert foreign.status_code == 404


SCRIPTED = [
    ({"status": 401, "body": {"reason": "unauthorized"}}, 401, {"reason": "unauthorized"}),
    ({"status": 403, "body": {"reason": "banned", "details": {"ban_expiry": "2030-01-01T00:00:00Z"},
                              "ban_expiry": "2030-01-01T00:00:00Z"}}, 403, None),
    ({"status": 404, "body": {"reason": "not_found"}}, 404, {"reason": "not_found"}),
    ({"status": 500, "raw": b""}, 500, b""),
    ({"status": 503, "raw": b"<html>Service Unavailable</html>"}, 503, b"<html>Service Unavailable</html>"),
    ({"status": 200, "raw": b"not json"}, 200, b"not json"),
    ({"status": 201, "body": {"pool_id": "core"}}, 201, {"pool_id": "core"}),
]


@pytest.mark.parametrize("answer, status, content", SCRIPTED)
def test_scripted_answers_come_first_and_are_not_remembered(api, state, answer, status, content):
    body = keyed(submission())
    state.script_signal_answers(answer, route="submit")
    got = post(api, body)
    assert got.status_code == status
    if isinstance(content, bytes):
        assert got.content == content
    elif content is not None:
        assert got.json() == content
    else:
        assert got.json()["details"]["ban_expiry"] == got.json()["ban_expiry"]
    # The retry with the same key reaches the service, which creates the submission once.
    assert post(api, body).status_code == 202 and post(api, body).status_code == 202
    assert len(state.submissions) == 1
    assert [e["answered_by"] for e in state.key_log] == ["script", "service", "service"]
    assert state.received_keys == [body["idempotency_key"]] * 3


def test_dropped_connections_and_route_filters(api, state):
    state.script_signal_answers({"drop": True}, route="status")
    state.script_signal_answers({"drop": True}, {"status": 503, "raw": b"busy"})
    with pytest.raises(httpx.TransportError):
        post(api, submission())  # the "any route" drop: status answers are not taken by a submit
    assert post(api, submission()).status_code == 503
    sid = post(api, submission()).json()["submission_id"]
    with pytest.raises(httpx.TransportError):
        api.get(f"/signals/status/{sid}")
    assert api.get(f"/signals/status/{sid}").json()["status"] == "pending"
    assert api.get("/era/current").status_code == 200  # scripts never touch other routes
    state.script_signal_answers({"status": 503, "raw": b"busy"})
    for stray in ("/api/api/signals/submit", "/v1/signals/batch", "/data/files/x/signals/submit"):
        assert api.post(stray, json=submission()).status_code in (404, 405)  # no route: the script stays
    assert len(state.key_log) == 3  # nor were they logged as submits
    assert post(api, submission()).status_code == 503
    with pytest.raises(ValueError):
        state.script_signal_answers({"drop": True}, route="poll")


def test_base_url_with_a_path_and_bans(standin, api, state, manager):
    assert post(api, submission(), path="/api/signals/submit").status_code == 202
    assert [r.path for r in state.requests_to("*/signals/submit")] == ["/api/signals/submit"]
    assert api.post("/api/api/signals/submit", json=submission()).status_code == 404
    sid = post(api, submission(is_pnl_mi=0.25)).json()["submission_id"]
    state.ban(manager.wallet_address, "2030-01-01T00:00:00Z")
    banned = post(api, submission())
    assert banned.status_code == 403 and banned.json()["details"]["ban_expiry"] == "2030-01-01T00:00:00Z"
    batch = api.post("/signals/batch", json={"signals": [submission(is_pnl_mi=0.3)]})
    assert batch.status_code == 403 and batch.json()["ban_expiry"] == "2030-01-01T00:00:00Z"
    # The ban stops submitting only: a refused status query would settle the
    # earlier submission as rejected for good.
    assert api.get(f"/signals/status/{sid}").json()["status"] == "pending"
    state.unban(manager.wallet_address)
    assert post(api, submission()).status_code == 202
    assert httpx.post(standin.api_url + "/signals/submit", json=submission()).status_code == 401


def test_the_api_over_https(state):
    with StandinServer(state) as plain:
        with pytest.raises(RuntimeError, match="api_tls"):
            plain.api_https_url
    with StandinServer(state, api_tls=True) as server:
        assert server.api_https_url.startswith("https://127.0.0.1:") and server.api_https_url != server.store_url
        with pytest.raises(httpx.ConnectError, match="CERTIFICATE_VERIFY_FAILED"):
            httpx.get(server.api_https_url + "/signals/status/x", verify=True, trust_env=False)
        answer = httpx.get(server.api_https_url + "/signals/status/x",
                           verify=ssl.create_default_context(cafile=server.ca_file))
        assert answer.status_code == 401 and answer.json()["reason"] == "unauthorized"
        assert [r.server for r in state.requests_to("/signals/status/x")] == ["api"]


@pytest.fixture(scope="module")
def search_era(tmp_path_factory):
    from tallowmere._platform_standin import build_fixture_era
    from tallowmere._platform_standin import fixture as fx
    from tallowmere._platform_standin import market as mk

    return build_fixture_era(tmp_path_factory.mktemp("search-era"), T=fx.SEARCH_ERA_T, N=fx.SEARCH_ERA_N,
                             data_seed=fx.SEARCH_ERA_SEED, n_found_signals=len(mk.KNOWN_EFFECTS))


@pytest.mark.parametrize("order", ["later first", "earlier first", "together"])
def test_repeats_of_a_signal_are_judged_in_the_order_they_were_submitted(search_era, monkeypatch, order):
    """The first submission of a found signal is the one found, and its later
    repeat the one refused, whichever of them is polled to its verdict
    first: judged in poll order, a client polling the later one first had
    its first submission refused as a repeat of its second."""
    import threading

    from tallowmere._platform_standin import PlatformState
    from tallowmere._platform_standin import fixture as fx
    from tallowmere._platform_standin import market as mk

    state = PlatformState()
    state.publish_era(search_era)
    with StandinServer(state) as server:
        monkeypatch.setenv("SSL_CERT_FILE", server.ca_file)
        manager = auth.AuthManager(KEY, server.api_url, invite_code=DEFAULT_INVITE_CODE)
        manager.authenticate()
        with httpx.Client(base_url=server.api_url, timeout=60.0,
                          headers={"Authorization": f"Bearer {manager.get_token()}"}) as api:
            graph = {"root": mk.TARGET_EFFECTS[0].graph}
            first, later = (post(api, submission(graph=graph, universe_id=search_era.universe,
                                                 signal_pool_id=fx.SIGNAL_POOL, is_pnl_mi=mi)).json()["submission_id"]
                            for mi in (0.2, 0.3))
            answers = {}

            def poll(sid):
                answers[sid] = [api.get(f"/signals/status/{sid}").json() for _ in range(3)][-1]

            if order == "together":
                threads = [threading.Thread(target=poll, args=(sid,)) for sid in (later, first)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
            else:
                for sid in ((later, first) if order == "later first" else (first, later)):
                    poll(sid)
    assert answers[first]["status"] in ("found", "useful")
    assert (answers[later]["status"], answers[later]["rejection_reason"]) == (
        "is_rejected", "correlation_above_threshold")


@pytest.mark.parametrize("credential", ["none", "other scheme", "unknown token", "empty token", "expired token"])
def test_the_signal_routes_refuse_without_a_live_token(standin, state, api, credential):
    sid = post(api, submission()).json()["submission_id"]
    token = api.headers["Authorization"].split(" ", 1)[1]
    headers = {"other scheme": {"Authorization": f"Basic {token}"}, "unknown token": {"Authorization": "Bearer x" + token},
               "empty token": {"Authorization": "Bearer"}, "expired token": {"Authorization": f"Bearer {token}"},
               }.get(credential, {})
    if credential == "expired token":
        state.expire_tokens()
    for method, path, body in (("POST", "/signals/submit", keyed(submission(is_pnl_mi=0.4))),
                               ("POST", "/signals/batch", {"signals": [submission(is_pnl_mi=0.5)]}),
                               ("GET", f"/signals/status/{sid}", None)):
        answer = httpx.request(method, standin.api_url + path, json=body, headers=headers)
        assert answer.status_code == 401 and answer.json()["reason"] == "unauthorized", (credential, path)
    assert list(state.submissions) == [sid] and state.submissions[sid].polls == 0
