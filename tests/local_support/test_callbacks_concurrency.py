"""Concurrent changes of one registry, from threads and from processes: none is lost."""

from __future__ import annotations

import json
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from tallowmere.callbacks import emit_event, list_callbacks, register_callback, remove_callback

PER_WRITER = 25

WRITER = textwrap.dedent("""
    import pathlib, sys, time
    from tallowmere.callbacks import register_callback, emit_event
    data_dir, tag, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    go = pathlib.Path(data_dir) / "go"
    (pathlib.Path(data_dir) / f"ready-{tag}").touch()
    while not go.exists():
        time.sleep(0.001)
    for i in range(count):
        register_callback(data_dir=data_dir, callback_type="file", path=f"/events/{tag}/{i}.jsonl")
        emit_event(data_dir=data_dir, event_type="stalled_download", severity=tag)
""")


def audit_actions(d):
    return [e["action"] for e in json.loads((pathlib.Path(d) / "callbacks.json").read_text())["audit_log"]]


def test_two_processes_registering_at_once_both_land(tmp_path):
    d = tmp_path / "state"
    list_callbacks(data_dir=d)
    procs = [subprocess.Popen([sys.executable, "-c", WRITER, str(d), tag, str(PER_WRITER)])
             for tag in ("p1", "p2")]
    deadline = time.monotonic() + 60
    while not all((d / f"ready-{tag}").exists() for tag in ("p1", "p2")):
        assert time.monotonic() < deadline and all(p.poll() is None for p in procs)
        time.sleep(0.005)
    (d / "go").touch()
    assert [p.wait(timeout=120) for p in procs] == [0, 0]
    paths = {c["path"] for c in list_callbacks(data_dir=d)}
    assert paths == {f"/events/{t}/{i}.jsonl" for t in ("p1", "p2") for i in range(PER_WRITER)}
    actions = audit_actions(d)
    assert actions.count("register_callback") == actions.count("emit_event") == 2 * PER_WRITER


def test_two_threads_registering_and_removing_at_once_lose_nothing(tmp_path):
    d = tmp_path / "state"
    doomed = [register_callback(data_dir=d, callback_type="file", path=f"/doomed/{i}")["callback_id"]
              for i in range(PER_WRITER)]
    barrier = threading.Barrier(2)
    errors = []

    def run(work):
        barrier.wait()
        try:
            work()
        except BaseException as exc:  # noqa: BLE001
            errors.append(exc)

    def register():
        for i in range(PER_WRITER):
            register_callback(data_dir=d, callback_type="shell", command=["notify", str(i)],
                              allow_command_execution=True)

    def remove():
        for cid in doomed:
            assert remove_callback(data_dir=d, callback_id=cid)["removed"] is True

    threads = [threading.Thread(target=run, args=(w,)) for w in (register, remove)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert sorted(c["command"][1] for c in list_callbacks(data_dir=d)) == sorted(str(i) for i in range(PER_WRITER))
    assert audit_actions(d).count("remove_callback") == PER_WRITER


def test_a_delivery_may_change_its_own_registry(tmp_path):
    # A shell callback that registers on the same directory while its event is
    # being delivered: deliveries run outside the registry lock, so both finish.
    script = tmp_path / "reenter.py"
    script.write_text(textwrap.dedent(f"""
        import sys
        from tallowmere.callbacks import register_callback
        sys.stdin.read()
        register_callback(data_dir={str(tmp_path)!r}, callback_type="file", path="/from/the/callback")
    """))
    register_callback(data_dir=tmp_path, callback_type="shell", command=[sys.executable, str(script)],
                      allow_command_execution=True)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        from tallowmere.callbacks import emit_event
        print(emit_event(data_dir={str(tmp_path)!r}, event_type="failure", severity="fatal")["callbacks_dispatched"])
    """)], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "1"
    assert "/from/the/callback" in {c.get("path") for c in list_callbacks(data_dir=tmp_path)}
    assert audit_actions(tmp_path)[-2:] == ["register_callback", "emit_event"]


def test_a_child_forked_while_a_thread_holds_the_registry_can_use_its_own(tmp_path, monkeypatch, in_child):
    from tallowmere import callbacks

    holding, release = threading.Event(), threading.Event()
    real_write = callbacks.write_text_private

    def slow_write(path, text, **kw):  # runs inside the locked read-modify-write
        holding.set()
        release.wait(30)
        real_write(path, text, **kw)

    monkeypatch.setattr(callbacks, "write_text_private", slow_write)
    holder = threading.Thread(target=remove_callback, kwargs={"data_dir": tmp_path / "a", "callback_id": "x"})
    holder.start()
    try:
        assert holding.wait(30)
        monkeypatch.setattr(callbacks, "write_text_private", real_write)
        result = in_child(remove_callback, data_dir=tmp_path / "b", callback_id="y",
                          prepare=lambda: signal.alarm(20))  # a deadlocked child dies instead of hanging
        assert result == {"removed": False, "callback_id": "y"}
    finally:
        release.set()
        holder.join()
    assert (tmp_path / "a" / "callbacks.json").exists()


def test_a_signal_handler_that_uses_the_registry_mid_change_gets_an_error_not_a_hang(tmp_path):
    # The handler runs on the thread that holds the registry (here: while the
    # locked change writes the new registry).
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        import signal
        import tallowmere.callbacks as cb
        from tallowmere.callbacks import emit_event, list_callbacks, register_callback
        d = {str(tmp_path)!r}
        signal.signal(signal.SIGUSR1,
                      lambda *_: emit_event(data_dir=d, event_type="failure", severity="fatal"))
        real_write = cb.write_text_private

        def interrupted_write(*args, **kwargs):
            signal.raise_signal(signal.SIGUSR1)
            return real_write(*args, **kwargs)

        cb.write_text_private = interrupted_write
        try:
            register_callback(data_dir=d, callback_type="scheduled_improvement", interval_seconds=5,
                              prompt="improve")
        except RuntimeError as exc:
            print(exc)
        cb.write_text_private = real_write
        print(len(list_callbacks(data_dir=d)))
        register_callback(data_dir=d, callback_type="file", path="/after")  # the registry is free again
        print(len(list_callbacks(data_dir=d)))
    """)], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    message, before, after = proc.stdout.splitlines()
    assert "already being changed by this thread" in message
    assert (before, after) == ("0", "1")


class _UsesRegistry:
    """An argument whose own conversion uses the registry of `d`: on this
    thread, or on another thread it waits for (bounded, so a test fails
    rather than hangs)."""

    def __init__(self, d, value, elsewhere):
        self.d, self.value, self.elsewhere, self.outcome = d, value, elsewhere, []

    def _use(self):
        call = lambda: register_callback(data_dir=self.d, callback_type="file", path=str(self.d / "inner.jsonl"))
        if not self.elsewhere:
            call()
            self.outcome.append("done")
            return
        t = threading.Thread(target=lambda: (call(), self.outcome.append("done")))
        t.start()
        t.join(10)
        if t.is_alive():
            self.outcome.append("waited for the registry")

    def __float__(self):
        self._use()
        return float(self.value)

    def __str__(self):
        self._use()
        return str(self.value)

    def __fspath__(self):
        self._use()
        return str(self.value)

    def __bool__(self):
        return True


@pytest.mark.parametrize("elsewhere", [False, True], ids=["same thread", "another thread"])
@pytest.mark.parametrize("kind", ["interval", "prompt", "path", "url"])
def test_an_argument_whose_own_code_uses_the_registry_is_read_before_it_is_locked(tmp_path, kind, elsewhere):
    # Arguments were turned into values inside the locked change: a registry
    # call from their own code was refused on this thread and waited for the
    # lock for good on any other. Both registrations are now kept.
    d = tmp_path / "state"
    values = {"interval": 30, "prompt": "improve", "path": tmp_path / "outer.jsonl", "url": "https://hooks.example/x"}
    arg = _UsesRegistry(d, values[kind], elsewhere)
    if kind in ("interval", "prompt"):
        kw = {"callback_type": "scheduled_improvement", "interval_seconds": 30, "prompt": "improve",
              {"interval": "interval_seconds", "prompt": "prompt"}[kind]: arg}
    elif kind == "path":
        kw = {"callback_type": "file", "path": arg}
    else:
        kw = {"callback_type": "webhook", "url": arg}
    outer = register_callback(data_dir=d, **kw)
    assert arg.outcome == ["done"]
    stored = list_callbacks(data_dir=d)
    assert [c["type"] for c in stored] == ["file", kw["callback_type"]]
    assert stored[1]["callback_id"] == outer["callback_id"]
    assert {"interval": stored[1].get("interval_seconds"), "prompt": stored[1].get("prompt"),
            "path": stored[1].get("path"), "url": stored[1].get("url")}[kind] == (
        30.0 if kind == "interval" else str(values[kind]))


class _Text(str):
    """Text whose comparisons and hash are its own code, which uses a
    registry (one of its own: the lock is the process's, whatever the
    directory) and notes what that call raised."""

    scratch = None
    errors: list = []
    busy = False

    def _use(self):
        if _Text.busy or _Text.scratch is None:
            return
        _Text.busy = True
        try:
            remove_callback(data_dir=_Text.scratch, callback_id="none")
        except RuntimeError as exc:
            _Text.errors.append(str(exc))
        finally:
            _Text.busy = False

    def __eq__(self, other):
        self._use()
        return str.__eq__(self, other)

    def __hash__(self):
        self._use()
        return str.__hash__(self)

    def __lt__(self, other):
        self._use()
        return str.__lt__(self, other)


def test_text_subclasses_are_stored_as_plain_text(tmp_path, monkeypatch):
    # A str subclass kept in the record ran its own __eq__, __hash__ and
    # __lt__ while the registry compared identities under its lock, where a
    # registry call from that code was refused.
    monkeypatch.setattr(_Text, "scratch", tmp_path / "scratch")
    monkeypatch.setattr(_Text, "errors", [])
    d = tmp_path / "state"
    first = register_callback(data_dir=d, callback_type="webhook", url=_Text("https://hooks.example/x"),
                              headers={_Text("X-Key"): _Text("v"), _Text("A-Key"): _Text("w")})
    again = register_callback(data_dir=d, callback_type="webhook", url=_Text("https://hooks.example/x"),
                              headers={_Text("A-Key"): _Text("w"), _Text("X-Key"): _Text("v")})
    assert again["callback_id"] == first["callback_id"]
    register_callback(data_dir=d, callback_type="shell", command=[_Text("/bin/true"), _Text("-x")],
                      allow_command_execution=True)
    register_callback(data_dir=d, callback_type="scheduled_improvement", interval_seconds=5, prompt=_Text("p"))
    register_callback(data_dir=d, callback_type="scheduled_improvement", interval_seconds=5, prompt=_Text("p"))
    register_callback(data_dir=d, callback_type="file", path=_Text(str(tmp_path / "e.jsonl")))
    assert _Text.errors == []
    url, argv, prompt, path = [c.get(k) for c, k in zip(list_callbacks(data_dir=d), ("url", "command", "prompt", "path"))]
    assert [type(v) for v in (url, *argv, prompt, path)] == [str] * 5


def test_a_writer_killed_mid_write_leaves_no_copy_of_the_registry_behind(tmp_path):
    # Killed between its temporary file and the replace, a writer left a whole copy of the
    # registry (webhook tokens among it) beside it, one more with every such kill.
    d = tmp_path / "state"
    register_callback(data_dir=d, callback_type="webhook", url="https://hooks.example/x",
                      headers={"Authorization": "Bearer s3cret"}, enabled=False)
    killed = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        import os, signal
        from tallowmere import _onsite_mode_guard, callbacks
        def dying_write(path, text, **kw):
            _onsite_mode_guard._private_tmp_path(path).write_text(text)
            os.kill(os.getpid(), signal.SIGKILL)
        callbacks.write_text_private = dying_write
        callbacks.emit_event(data_dir={str(d)!r}, event_type="failure", severity="fatal")
    """)], timeout=60)
    assert killed.returncode == -signal.SIGKILL
    (left,) = d.glob("callbacks.json.*.tmp")
    assert "s3cret" in left.read_text()
    # Files of live writers stay: another process's (still running) and this process's own.
    sleeper = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    try:
        live = [d / f"callbacks.json.{sleeper.pid}.1.tmp", d / f"callbacks.json.{os.getpid()}.1.tmp"]
        other = d / "callbacks.json.notapid.tmp"
        for f in (*live, other):
            f.write_text("{}")
        emit_event(data_dir=d, event_type="failure", severity="fatal")
        assert not left.exists()
        assert all(f.exists() for f in (*live, other))
    finally:
        sleeper.kill()
        sleeper.wait()
    assert audit_actions(d).count("emit_event") == 1


def test_emissions_from_many_threads_each_land_whole_while_callbacks_are_registered(tmp_path):
    # Deliveries run outside the registry lock and each emission adds its
    # audit record to a fresh read: none may be lost to another thread's
    # write, and lines appended to one file at once never run into each other.
    d = tmp_path / "state"
    events = tmp_path / "events"
    register_callback(data_dir=d, callback_type="file", path=str(events / "shared.jsonl"))
    emitters, per_emitter, late = 6, 20, 15
    barrier = threading.Barrier(emitters + 1)
    errors, dispatched = [], []

    def emit(t):
        barrier.wait()
        try:
            for i in range(per_emitter):
                out = emit_event(data_dir=d, event_type="degraded_submission", severity="warn",
                                 payload={"t": t, "i": i, "text": "x" * 512})
                dispatched.append(out["callbacks_dispatched"])
        except BaseException as exc:  # noqa: BLE001
            errors.append(exc)

    def register():
        barrier.wait()
        try:
            for j in range(late):
                register_callback(data_dir=d, callback_type="file", path=str(events / f"late-{j}.jsonl"))
        except BaseException as exc:  # noqa: BLE001
            errors.append(exc)

    threads = [threading.Thread(target=emit, args=(t,)) for t in range(emitters)]
    threads.append(threading.Thread(target=register))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    actions = audit_actions(d)
    assert actions.count("emit_event") == emitters * per_emitter
    assert actions.count("register_callback") == 1 + late
    shared = [json.loads(line) for line in (events / "shared.jsonl").read_text().splitlines()]
    assert sorted((e["payload"]["t"], e["payload"]["i"]) for e in shared) == [
        (t, i) for t in range(emitters) for i in range(per_emitter)]
    lines = sum(len(p.read_text().splitlines()) for p in events.glob("*.jsonl"))
    assert lines == sum(dispatched) and len(dispatched) == emitters * per_emitter
    recorded = [e["callbacks_dispatched"] for e in json.loads((d / "callbacks.json").read_text())["audit_log"]
                if e["action"] == "emit_event"]
    assert sorted(recorded) == sorted(dispatched)


@pytest.mark.skipif(not os.path.exists("/proc/locks"), reason="the kernel lists lock waits in /proc/locks")
def test_ctrl_c_ends_a_wait_for_the_registry_another_thread_holds(tmp_path):
    # Another thread of the process holds the registry while it waits for a
    # second process's lock on it; Ctrl-C on the main thread, which waits
    # behind that thread, must end the main thread's wait at once, not once
    # the other process lets go (here: only when the script is done).
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        import os, signal, subprocess, sys, threading, time
        from tallowmere.callbacks import list_callbacks, register_callback
        d = {str(tmp_path)!r}
        list_callbacks(data_dir=d)
        holder = subprocess.Popen(
            [sys.executable, "-c",
             "import fcntl, sys; f = open(sys.argv[1], 'a'); fcntl.lockf(f, fcntl.LOCK_EX); "
             "print('held', flush=True); sys.stdin.read()", d + "/callbacks.json.lock"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert holder.stdout.readline() == "held\\n"
        waiter = threading.Thread(
            target=lambda: register_callback(data_dir=d, callback_type="file", path="/held"))
        waiter.start()
        # The waiter holds the in-process lock once the kernel lists its wait.
        deadline = time.monotonic() + 30
        def waiting():
            rows = (line.split() for line in open("/proc/locks"))
            return any(r[1:2] == ["->"] and r[5:6] == [str(os.getpid())] for r in rows)

        while not waiting():
            assert time.monotonic() < deadline
            time.sleep(0.005)
        released = threading.Event()

        def release():
            released.set()
            holder.stdin.close()

        watchdog = threading.Timer(20, release)
        watchdog.start()

        def interrupt(*_):
            raise KeyboardInterrupt

        signal.signal(signal.SIGALRM, interrupt)
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        try:
            register_callback(data_dir=d, callback_type="file", path="/main")
            print("registered")
        except KeyboardInterrupt:
            print("interrupted", "late" if released.is_set() else "in time")
        watchdog.cancel()
        if not released.is_set():
            release()
        waiter.join()
        holder.wait()
        print(sorted(c["path"] for c in list_callbacks(data_dir=d)))
    """)], capture_output=True, text=True, timeout=90)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["interrupted in time", "['/held']"]
