"""The signal service's submissions kept in a file across stand-ins: a run
abandoned while its submissions were pending finds them, and their verdicts,
in the next stand-in over the same file."""

from __future__ import annotations

import contextlib
import json
import os
import signal
import sqlite3
import stat
import subprocess
import sys

import httpx
import pytest

from tallowmere import auth
from tallowmere._platform_standin import (DEFAULT_INVITE_CODE, PlatformState, StandinServer, Submission,
                                          SubmissionStore, app, build_fixture_era)
from tallowmere._platform_standin import fixture as fx
from tallowmere._platform_standin import market as mk

from .conftest import KEY
from .test_signals import keyed, post, submission

OTHER_KEY = "0x" + "6b" * 32


def verdict_of_the_kept_body(sub):
    """A verdict read from the submission's kept content (the service's own
    evaluation is test_judge's business): what was kept is what is judged."""
    if sub.body["is_stats"].get("sharpe", 0.0) < 1.0:
        return {"status": "is_rejected", "rejection_reason": "sharpe_below_threshold"}
    return {"status": "useful"}


@contextlib.contextmanager
def standin_over(path, era, monkeypatch):
    """A stand-in whose signal service keeps its submissions in `path`, and a client of the wallet KEY."""
    store = SubmissionStore(path)
    state = PlatformState(store=store)
    state.judge_with = verdict_of_the_kept_body
    state.publish_era(era)
    with StandinServer(state) as server:
        monkeypatch.setenv("SSL_CERT_FILE", server.ca_file)
        am = auth.AuthManager(KEY, server.api_url, invite_code=DEFAULT_INVITE_CODE)
        am.authenticate()
        with httpx.Client(base_url=server.api_url, headers={"Authorization": f"Bearer {am.get_token()}"},
                          timeout=10.0) as client:
            yield state, client
    store.close()


def wallet_client(server, key):
    am = auth.AuthManager(key, server.api_url, invite_code=DEFAULT_INVITE_CODE)
    am.authenticate()
    return httpx.Client(base_url=server.api_url, headers={"Authorization": f"Bearer {am.get_token()}"},
                        timeout=10.0)


@pytest.mark.parametrize("runs", [1, 2], ids=["one stand-in", "restarted over the file"])
def test_two_wallets_sending_the_same_content_each_get_a_submission_of_their_own(tmp_path, era1, monkeypatch,
                                                                                 runs):
    """The key is a digest of the content alone: two agents that find the same
    signal send the same key. The second wallet was handed the first one's
    answer, a submission it could not poll (404), and had none of its own."""
    body = keyed(submission())
    path = tmp_path / "submissions.db"
    first = {}
    for _ in range(runs):
        store = SubmissionStore(path)
        try:
            state = PlatformState(store=store)
            state.publish_era(era1)
            with StandinServer(state) as server:
                monkeypatch.setenv("SSL_CERT_FILE", server.ca_file)
                for wallet in (KEY, OTHER_KEY):
                    with wallet_client(server, wallet) as api:
                        for _attempt in range(2):  # a retry gets the wallet's own first answer
                            answer = post(api, body)
                            assert answer.status_code == 202
                            assert answer.json() == first.setdefault(wallet, answer.json())
                        assert api.get(f"/signals/status/{answer.json()['submission_id']}").status_code == 200
                assert len(state.submissions) == 2
        finally:
            store.close()
    assert first[KEY]["submission_id"] != first[OTHER_KEY]["submission_id"]


def test_a_refusal_under_a_key_binds_only_the_wallet_that_got_it(standin, state, api):
    """A refusal names no submission, so it was kept under the bare key for
    every wallet: another wallet's valid submission under that key was
    refused as a reuse (409)."""
    invalid = dict(submission(universe_id=""), idempotency_key="agent-key-1")
    valid = dict(submission(), idempotency_key="agent-key-1")
    with wallet_client(standin, OTHER_KEY) as other:
        assert post(api, invalid).status_code == 422
        accepted = post(other, valid)
        assert accepted.status_code == 202
        assert post(api, invalid).status_code == 422  # its own answer again
        reused = post(api, valid)  # the first wallet's key now holds other content
        assert reused.status_code == 409 and reused.json()["reason"] == "idempotency_key_reused"
        assert post(other, valid).json() == accepted.json()
    assert list(state.submissions) == [accepted.json()["submission_id"]]


def test_a_pending_submission_survives_a_restarted_standin(tmp_path, era1, monkeypatch):
    path = tmp_path / "submissions.db"
    body = keyed(submission())
    with standin_over(path, era1, monkeypatch) as (_, api):
        answer = post(api, body).json()
        sid = answer["submission_id"]
        rejected = post(api, keyed(submission(is_stats={"sharpe": 0.1}))).json()["submission_id"]
        assert api.get(f"/signals/status/{sid}").json()["status"] == "pending"
    # The first stand-in is gone; a new one over the same file knows both.
    with standin_over(path, era1, monkeypatch) as (state, api):
        assert set(state.submissions) == {sid, rejected}
        seen = [api.get(f"/signals/status/{sid}").json()["status"] for _ in range(3)]
        assert seen == ["pending", "is_validating", "useful"]  # its steps again, then its real verdict
        verdict = [api.get(f"/signals/status/{rejected}").json() for _ in range(3)][-1]
        assert verdict["status"] == "is_rejected" and verdict["rejection_reason"] == "sharpe_below_threshold"
        # A retry of the same submission under its key gets the first answer and creates nothing.
        again = post(api, body)
        assert again.status_code == 202 and again.json() == answer and len(state.submissions) == 2
        unknown = api.get("/signals/status/sub_never_made")
        assert unknown.status_code == 404 and unknown.json()["reason"] == "not_found"


def test_the_file_holds_what_the_service_accepted(tmp_path, era1, monkeypatch):
    path = tmp_path / "submissions.db"
    with standin_over(path, era1, monkeypatch) as (state, api):
        body = keyed(submission())
        sid = post(api, body).json()["submission_id"]
        refused = keyed(submission(universe_id=""))
        assert post(api, refused).status_code == 422
        state.set_submission_status(sid, "paid")  # a test's pin is not the service's memory
        with sqlite3.connect(path) as conn:
            records = [json.loads(r) for (r,) in conn.execute("SELECT record FROM submissions")]
            keys = dict(conn.execute("SELECT key, status FROM idempotent_answers").fetchall())
    assert [(r["submission_id"], r["body"], r["key"]) for r in records] == [(sid, body, body["idempotency_key"])]
    assert "polls" not in records[0] and "forced" not in records[0]
    # A refusal is kept under its key and wallet: it names no submission that would show its owner.
    (address,) = state.wallets
    assert keys == {body["idempotency_key"]: 202, f"{refused['idempotency_key']}\n{address}": 422}


def test_a_signal_found_before_a_restart_is_still_pooled_after_it(tmp_path):
    """A stand-in started again over the kept file had forgotten what the first
    one found: the next run's repeat of a found signal (under a new key, its
    elapsed time differs) was useful a second time, where one stand-in refuses
    it for its correlation; and a kept submission was judged anew."""
    def search_era(name, planted=True):
        return build_fixture_era(tmp_path / name, T=fx.SEARCH_ERA_T, N=fx.SEARCH_ERA_N, data_seed=fx.SEARCH_ERA_SEED,
                                 n_found_signals=len(mk.KNOWN_EFFECTS), planted=planted)

    era = search_era("era")
    address = "0x" + "ab" * 20

    def sent(state, elapsed):
        body = dict(submission(graph={"root": mk.TARGET_EFFECTS[0].graph}, signal_pool_id=fx.SIGNAL_POOL),
                    expression_elapsed_seconds=elapsed)
        return app._submit_one(state, address, body, None)[1]["submission_id"]

    def verdict(state, sid):
        return [state.status_body(state.submissions[sid]) for _ in range(3)][-1]  # past the status steps

    path = tmp_path / "submissions.db"
    sids, verdicts = [], []
    for elapsed in (0.5, 0.6):
        store = SubmissionStore(path)
        try:
            state = PlatformState(store=store)
            state.publish_era(era)
            sids.append(sent(state, elapsed))
            verdicts.append(verdict(state, sids[-1]))
            if len(sids) == 2:  # polled after the repeat: the first run's verdict, as it was
                assert verdict(state, sids[0]) == verdicts[0]
                assert sids[0] in state.judge_for(era).pool
        finally:
            store.close()
    assert verdicts[0]["status"] in ("found", "useful")
    assert (verdicts[1]["status"], verdicts[1]["rejection_reason"]) == ("is_rejected", "correlation_above_threshold")
    # The null era has the same number and other data: what was found on the planted one is no find of its.
    store = SubmissionStore(path)
    try:
        state = PlatformState(store=store)
        null = state.publish_era(search_era("null", planted=False)).current
        assert sids[0] not in state.judge_for(null).pool
    finally:
        store.close()


KILLED_BETWEEN_THE_WRITES = """
import json, os, signal, sys
from tallowmere._platform_standin import PlatformState, SubmissionStore, app
from tallowmere._platform_standin.fixture import read_fixture_era

store = SubmissionStore(sys.argv[1])
def killed(key, entry):  # the stand-in dies after the submission's write, before its answer's
    os.kill(os.getpid(), signal.SIGKILL)
store._keep_answer = killed
state = PlatformState(store=store)
state.publish_era(read_fixture_era(sys.argv[2]))
app._submit_one(state, "0x" + "ab" * 20, json.loads(sys.argv[3]), "k-1")
"""


def test_a_standin_killed_mid_submission_keeps_neither_half(tmp_path, era1):
    path = tmp_path / "submissions.db"
    run = subprocess.run([sys.executable, "-c", KILLED_BETWEEN_THE_WRITES, str(path), str(era1.root),
                          json.dumps(submission())], capture_output=True, timeout=120)
    assert run.returncode == -signal.SIGKILL, run.stderr.decode()
    store = SubmissionStore(path)
    try:
        state = PlatformState(store=store)
        # Kept without its key's answer, the submission would be made again by a retry of that key.
        assert dict(state.submissions) == {} and dict(state.idempotent_answers) == {}
    finally:
        store.close()


def test_concurrent_submissions_are_neither_lost_nor_doubled(tmp_path, era1, monkeypatch):
    """Threads sending one keyed submission at once create it once and all get
    its answer; threads sending distinct ones each get their own, all kept."""
    from concurrent.futures import ThreadPoolExecutor

    path = tmp_path / "submissions.sqlite"
    same = keyed(submission())
    distinct = [keyed(submission(is_pnl_mi=0.01 * (k + 1))) for k in range(12)]
    with standin_over(path, era1, monkeypatch) as (state, client):
        token = client.headers["Authorization"]

        def send(body):
            with httpx.Client(base_url=str(client.base_url), headers={"Authorization": token}, timeout=10.0) as own:
                answer = post(own, body)
                return answer.status_code, answer.json()

        with ThreadPoolExecutor(8) as pool:
            repeated = list(pool.map(send, [same] * 12))
            separate = list(pool.map(send, distinct))
        assert {status for status, _ in repeated + separate} == {202}
        assert len({json.dumps(answer, sort_keys=True) for _, answer in repeated}) == 1
        ids = {answer["submission_id"] for _, answer in separate} | {repeated[0][1]["submission_id"]}
        assert len(ids) == 13 and set(state.submissions) == ids
    with contextlib.closing(sqlite3.connect(path)) as db:
        assert {r[0] for r in db.execute("SELECT submission_id FROM submissions")} == ids
        assert db.execute("SELECT count(*) FROM idempotent_answers").fetchone()[0] == 13


def nested_submission(depth, key):
    """A submission's JSON text whose nesting reaches `depth` levels (the body itself the first)."""
    inner = depth - 2  # the body and its graph are the first two; "root" holds the rest
    text = json.dumps(dict(submission(graph={"root": "@"}), idempotency_key=key))
    return text.replace('"@"', "[" * inner + "]" * inner).encode()


@pytest.mark.parametrize("depth, status", [
    (app.MAX_BODY_NESTING, 202), (app.MAX_BODY_NESTING + 1, 400),
    (1489, 400), (1491, 400),  # parsed, but no longer written whole into the kept record: a 500 was answered
])
def test_a_body_nested_too_deep_to_keep_is_refused_and_nothing_is_kept(tmp_path, era1, monkeypatch, depth, status):
    path = tmp_path / "submissions.sqlite"
    content = nested_submission(depth, f"deep-{depth}")
    with standin_over(path, era1, monkeypatch) as (state, client):
        for _ in range(2):
            answer = client.post("/signals/submit", content=content, headers={"Content-Type": "application/json"})
            assert answer.status_code == status
        if status == 400:
            assert answer.json()["reason"] == "invalid_json" and not state.submissions
        else:
            assert len(state.submissions) == 1
    store = SubmissionStore(path)
    try:
        assert len(PlatformState(store=store).submissions) == (status == 202)
    finally:
        store.close()


def kept_file(path, n=40):
    """A submissions file of `n` kept submissions and their answers, checkpointed into the file itself."""
    store = SubmissionStore(path)
    subs, answers = store.submissions(Submission), store.idempotent_answers()
    with store.together():
        for k in range(n):
            subs[f"s{k}"] = Submission(f"s{k}", f"k{k}", {"x": "y" * 300}, "0x" + "ab" * 20, 1.0)
            answers[f"k{k}"] = ("c", 202, {"submission_id": f"s{k}"})
    store.close()
    with contextlib.closing(sqlite3.connect(path)) as db:
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    return path.read_bytes()


@pytest.mark.parametrize("damage", [
    lambda data: data[:1], lambda data: data[:100], lambda data: data[:len(data) // 2], lambda data: data[:-1],
    "[1]", "null", '{"submission_id": "z"}', '{"submission_id": "z", "key": nul',
])
def test_a_file_that_does_not_read_back_is_refused_whole_and_left_as_it_is(tmp_path, damage):
    """A copy cut short, or a record that is no kept submission: the stand-in
    ended in a traceback from deep in its start (the job then said to
    reinstall the package)."""
    from tallowmere._platform_standin.store import SubmissionStoreError

    path = tmp_path / "submissions.db"
    data = kept_file(path)
    if callable(damage):
        path.write_bytes(damage(data))
    else:
        with contextlib.closing(sqlite3.connect(path)) as db:
            db.execute("INSERT INTO submissions VALUES ('z', ?)", (damage,))
            db.commit()
    before = path.read_bytes()
    with pytest.raises(SubmissionStoreError, match=f"^the submissions file {path} cannot be read back \\("):
        store = SubmissionStore(path)
        try:
            PlatformState(store=store)
        finally:
            store.close()
    assert path.read_bytes() == before


def test_a_fifo_in_place_of_the_file_is_refused_by_sqlite_without_blocking(tmp_path):
    """The header check read the file's head with a blocking open: a FIFO
    there held the stand-in's start for good, where SQLite refuses it."""
    path = tmp_path / "submissions.db"
    os.mkfifo(path)
    code = ("import sqlite3, sys\n"
            "from tallowmere._platform_standin.store import SubmissionStore\n"
            "try:\n"
            "    SubmissionStore(sys.argv[1])\n"
            "except sqlite3.OperationalError as exc:\n"
            "    print('refused', exc)\n")
    # The time-out only ends a hang: a sound open answers at once.
    done = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("refused")
    assert stat.S_ISFIFO(os.lstat(path).st_mode)
