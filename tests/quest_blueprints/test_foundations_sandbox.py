"""The template sandbox on real threads: a sandboxed thread's open, sqlite3.connect
and urlopen are refused while other threads keep full access."""

from __future__ import annotations

import builtins
import http.server
import sqlite3
import threading
import urllib.request

import pytest

import tallowmere.quest_blueprints as qb


@pytest.fixture(scope="module")
def url():
    class Quiet(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
    t = threading.Thread(target=server.serve_forever, daemon=True)
    t.start()
    yield f"http://127.0.0.1:{server.server_address[1]}/"
    server.shutdown()
    server.server_close()


def _accesses(path, url):
    return {
        "filesystem": lambda: open(path, "rb").close(),
        "sqlite": lambda: sqlite3.connect(":memory:").close(),
        "network": lambda: urllib.request.urlopen(url, timeout=5).read(),
    }


@pytest.mark.parametrize("operation", ["filesystem", "sqlite", "network"])
def test_sandboxed_thread_refused_while_other_thread_succeeds(tmp_path, url, operation):
    path = tmp_path / "f.txt"
    path.write_bytes(b"x")
    access = _accesses(str(path), url)[operation]
    inside, release = threading.Event(), threading.Event()
    outcome = {}

    def worker():
        with qb._template_sandbox() as bound:
            outcome["bound"] = bound
            outcome["active"] = qb._template_sandbox_active()
            try:
                access()
            except qb.TemplateSandboxViolation as exc:
                outcome["error"] = exc
            inside.set()
            release.wait(10)
        access()  # outside the scope the same thread may again
        outcome["after"] = True

    t = threading.Thread(target=worker)
    t.start()
    assert inside.wait(10)
    try:
        access()  # this thread is not sandboxed while the worker is
        assert t.ident in qb._template_sandbox_threads
    finally:
        release.set()
        t.join(10)
    assert outcome["bound"] is None and outcome["active"] is True and outcome["after"]
    err = outcome["error"]
    assert isinstance(err, RuntimeError)
    assert str(err) == f"forbidden {operation} access from search template"
    assert t.ident not in qb._template_sandbox_threads


def test_guards_are_bound_with_fixed_identity_and_rebound_at_entry(tmp_path):
    with qb._template_sandbox():
        pass
    assert builtins.open is qb._sandboxed_open
    assert sqlite3.connect is qb._sandboxed_sqlite_connect
    assert urllib.request.urlopen is qb._sandboxed_urllib_urlopen
    assert qb._template_sandbox_hooks_installed is True
    import inspect

    assert str(inspect.signature(builtins.open)) == "(*args, **kwargs)"  # callers that introspect open still can
    original_urlopen = qb._original_urllib_urlopen
    assert original_urlopen is not None and original_urlopen is not qb._sandboxed_urllib_urlopen

    def foreign(*a, **k):
        raise AssertionError("foreign binding called")

    builtins.open, sqlite3.connect, urllib.request.urlopen = foreign, foreign, foreign
    try:
        with qb._template_sandbox():
            pass
        assert builtins.open is qb._sandboxed_open
        assert sqlite3.connect is qb._sandboxed_sqlite_connect
        assert urllib.request.urlopen is qb._sandboxed_urllib_urlopen
        assert qb._original_urllib_urlopen is original_urlopen
    finally:
        builtins.open = qb._sandboxed_open
        sqlite3.connect = qb._sandboxed_sqlite_connect
        urllib.request.urlopen = qb._sandboxed_urllib_urlopen
    # outside the sandbox calls reach the captured entry points, with their results and errors
    p = tmp_path / "a.txt"
    with open(p, "w", encoding="utf-8") as fh:
        fh.write("hello")
    with open(file=p, mode="r", encoding="utf-8") as fh:
        assert fh.read() == "hello"
    with pytest.raises(FileNotFoundError):
        open(tmp_path / "missing")
    conn = sqlite3.connect(str(tmp_path / "x.db"), timeout=1.0)
    assert conn.execute("select 1").fetchone() == (1,)
    conn.close()


def test_block_exception_passes_unchanged_and_thread_leaves():
    class Boom(Exception):
        pass

    err = Boom("x")
    with pytest.raises(Boom) as info:
        with qb._template_sandbox():
            assert threading.get_ident() in qb._template_sandbox_threads
            raise err
    assert info.value is err
    assert threading.get_ident() not in qb._template_sandbox_threads
    assert qb._template_sandbox_active() is False


def test_nested_exit_unguards_outer_and_child_threads_are_free(tmp_path):
    path = tmp_path / "n.txt"
    path.write_text("n")
    child = {}
    with qb._template_sandbox():
        def run():
            with open(path) as fh:
                child["read"] = fh.read()

        t = threading.Thread(target=run)
        t.start()
        t.join(10)
        with qb._template_sandbox():
            with pytest.raises(qb.TemplateSandboxViolation):
                open(path)
        # the inner exit removed this thread: the rest of the outer block is unguarded
        with open(path) as fh:
            assert fh.read() == "n"
    assert child == {"read": "n"}


def test_earlier_reference_to_replaced_function_is_untouched(tmp_path):
    early_open = qb._original_open
    with qb._template_sandbox():
        with early_open(tmp_path / "e.txt", "w") as fh:
            fh.write("e")


@pytest.mark.parametrize("call, text", [
    (lambda: qb._raise_template_sandbox_violation("sqlite"), "forbidden sqlite access from search template"),
    (lambda: qb._raise_template_sandbox_violation(operation=7), "forbidden 7 access from search template"),
])
def test_raise_violation(call, text):
    with pytest.raises(qb.TemplateSandboxViolation) as info:
        call()
    assert str(info.value) == text and isinstance(info.value, RuntimeError)


def test_each_call_gives_a_new_scope():
    assert qb._template_sandbox() is not qb._template_sandbox()


def test_several_workers_sandboxed_at_once(tmp_path):
    path = tmp_path / "w.txt"
    path.write_text("w")
    n = 4
    barrier = threading.Barrier(n + 1)
    done = threading.Event()
    outcomes = []

    def worker():
        with qb._template_sandbox():
            try:
                open(path)
            except qb.TemplateSandboxViolation:
                outcomes.append(qb._template_sandbox_active())  # still sandboxed after a refusal
            barrier.wait(10)
            done.wait(10)

    threads = [threading.Thread(target=worker) for _ in range(n)]
    for t in threads:
        t.start()
    barrier.wait(10)
    try:
        assert len(qb._template_sandbox_threads) >= n
        with open(path) as fh:
            assert fh.read() == "w"
    finally:
        done.set()
        for t in threads:
            t.join(10)
    assert outcomes == [True] * n
    assert not any(t.ident in qb._template_sandbox_threads for t in threads)


def test_threads_entering_and_leaving_over_and_over_never_touch_each_other(tmp_path):
    # Round after round, sandboxed threads enter, meet the other threads while
    # inside (who then open files and SQLite databases), and leave: every
    # sandboxed call is refused, every call outside a scope (the sandboxed
    # threads' own between their scopes included) goes through, and no mark
    # is left behind.
    path = tmp_path / "churn.txt"
    path.write_text("c")
    rounds, n_sandboxed, n_free = 30, 3, 2
    meet = threading.Barrier(n_sandboxed + n_free)
    wrong, finished = [], []

    def access(where):
        try:
            open(path, "rb").close()
            sqlite3.connect(":memory:").close()
        except Exception as exc:  # noqa: BLE001 - any refusal here is the fault
            wrong.append((where, exc))

    def sandboxed():
        for _ in range(rounds):
            with qb._template_sandbox():
                for operation, call in (("filesystem", lambda: open(path, "rb").close()),
                                        ("sqlite", lambda: sqlite3.connect(":memory:").close())):
                    try:
                        call()
                        wrong.append(("allowed inside", operation))
                    except qb.TemplateSandboxViolation:
                        pass
                meet.wait(10)  # every sandboxed thread is inside now
                meet.wait(10)  # the others have made their calls
            access("between scopes")
        finished.append("sandboxed")

    def free():
        for _ in range(rounds):
            meet.wait(10)
            access("outside while others are inside")
            meet.wait(10)
        finished.append("free")

    threads = [threading.Thread(target=sandboxed) for _ in range(n_sandboxed)]
    threads += [threading.Thread(target=free) for _ in range(n_free)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert wrong == []
    assert sorted(finished) == ["free"] * n_free + ["sandboxed"] * n_sandboxed
    assert not any(t.ident in qb._template_sandbox_threads for t in threads)


def test_failed_installation_leaves_the_thread_outside_and_the_lock_free(monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "urllib.request", None)
    with pytest.raises(ImportError):
        with qb._template_sandbox():
            pytest.fail("the block must not run")
    assert threading.get_ident() not in qb._template_sandbox_threads
    assert qb._template_sandbox_lock.acquire(blocking=False)
    qb._template_sandbox_lock.release()


def test_forked_child_keeps_only_the_forking_threads_sandbox_mark(tmp_path):
    # The parent's other sandboxed threads do not exist in a forked child; a new
    # thread there (which may get one of their identifiers back) has full access,
    # and a thread that forked from inside its own scope is still sandboxed.
    from child_kit import forked

    path = tmp_path / "c.txt"
    path.write_text("c")

    def child_view():
        seen = {"set": sorted(qb._template_sandbox_threads), "me": threading.get_ident()}

        def fresh():
            seen["fresh_active"] = qb._template_sandbox_active()
            with open(path) as fh:
                seen["fresh_read"] = fh.read()
            sqlite3.connect(":memory:").close()

        t = threading.Thread(target=fresh)
        t.start()
        t.join(10)
        try:
            open(path).close()
            seen["own"] = "open"
        except qb.TemplateSandboxViolation:
            seen["own"] = "refused"
        return seen

    inside, release = threading.Event(), threading.Event()

    def worker():
        with qb._template_sandbox():
            inside.set()
            release.wait(30)

    w = threading.Thread(target=worker)
    w.start()
    try:
        assert inside.wait(10)
        outside = forked(child_view)
        with qb._template_sandbox():
            inner = forked(child_view)
    finally:
        release.set()
        w.join(10)
    assert outside[0] == "ok" and inner[0] == "ok"
    view = outside[1]
    assert view["set"] == [] and view["own"] == "open"
    assert (view["fresh_active"], view["fresh_read"]) == (False, "c")
    view = inner[1]
    assert view["set"] == [view["me"]] and view["own"] == "refused"
    assert (view["fresh_active"], view["fresh_read"]) == (False, "c")
