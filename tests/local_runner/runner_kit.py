"""Helpers of the local runner tests. The supervisor's children are real processes: console scripts written into
a temporary bin directory that stands in for the one beside the interpreter,
started through their #! line like an installed script."""

from __future__ import annotations

import http.server
import os
import pathlib
import signal
import sys
import threading
import time

import pytest

import tallowmere
from web_kit import free_port

PYTHON = sys.executable  # before any test points sys.executable elsewhere
PACKAGE_ROOT = str(pathlib.Path(tallowmere.__file__).resolve().parent.parent)

SCRIPTS = {
    # The real command-line tool (its `serve` command).
    "real": "from tallowmere.cli import main\nsys.exit(main())\n",
    # Serves /healthz but ignores SIGTERM.
    "ignore_term": """
import http.server, signal
signal.signal(signal.SIGTERM, signal.SIG_IGN)
port = int(sys.argv[sys.argv.index("--port") + 1])
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200); self.end_headers(); self.wfile.write(b"{}")
    def log_message(self, *a):
        pass
print("serving", port, flush=True)
http.server.HTTPServer(("127.0.0.1", port), H).serve_forever()
""",
    # Never answers; ends on SIGTERM.
    "silent": "import time\nprint('silent', flush=True)\ntime.sleep(120)\n",
    # Ends at once.
    "exit": "sys.exit(3)\n",
}


def write_script(bin_dir: pathlib.Path, kind: str) -> pathlib.Path:
    bin_dir.mkdir(parents=True, exist_ok=True)
    path = bin_dir / "tallowmere"
    path.write_text(f"#!{PYTHON}\nimport sys\nsys.path.insert(0, {PACKAGE_ROOT!r})\n{SCRIPTS[kind]}")
    path.chmod(0o755)
    return path


def gone(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as fh:
            return fh.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def serve_pids(argv) -> set[int]:
    """Live processes whose command line ends with `argv` (the serve children)."""
    want = [os.fsencode(a) for a in argv]
    pids = set()
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            cmd = (entry / "cmdline").read_bytes().split(b"\0")[:-1]
        except OSError:
            continue
        if cmd[-len(want):] == want and not gone(int(entry.name)):
            pids.add(int(entry.name))
    return pids


def wait_until(predicate, timeout: float = 10.0, interval: float = 0.05) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


class HealthServer:
    """A plain HTTP server on 127.0.0.1 answering GET /healthz with `status`."""

    def __init__(self, port: int, status: int = 200) -> None:
        code = status

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(code if self.path == "/healthz" else 404)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()


class Supervised:
    """A SupervisorState over a temporary data directory whose serve child is
    the console script of `bin_dir`, on a free simulation port."""

    def __init__(self, tmp_path: pathlib.Path, monkeypatch) -> None:
        from tallowmere.local_runner import supervisor

        self.sup = supervisor
        self.root = tmp_path
        self.bin_dir = tmp_path / "venv" / "bin"
        self.port = free_port()
        monkeypatch.setattr(supervisor, "SIMULATION_PORT", self.port)
        monkeypatch.setattr(sys, "executable", str(self.bin_dir / "python"))
        self.data_dir = tmp_path / "data"
        self.state = supervisor.SupervisorState(self.data_dir)
        self._pids: set[int] = set()

    def script(self, kind: str) -> pathlib.Path:
        return write_script(self.bin_dir, kind)

    def pid(self):
        pid = self.sup._read_pid(self.state.pid_path)
        if pid and pid > 0:
            self._pids.add(pid)
        return pid

    def cleanup(self) -> None:
        self.pid()
        child = getattr(self.state, "_child", None)
        if child is not None:
            self._pids.add(child.pid)
        for pid in self._pids:
            # A pid recorded here may have ended and been reused (pids wrap at 32768 on
            # many hosts): only a process running a console script of this test is ours.
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as fh:
                    ours = os.fsencode(self.root) in fh.read()
            except OSError:
                ours = False
            if not ours:
                continue
            try:
                os.kill(pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        if child is not None:
            # Our own handle: its pid cannot have been reused before it is reaped, and
            # one caught between fork and exec showed the parent's command line above.
            if child.poll() is None:
                child.kill()
            child.wait(timeout=60)




class SupervisorProcess:
    """`supervisor.run()` in a process of its own, as the OS service runs it:
    HOME (so the default data directory), both ports and the console script
    beside the interpreter all point into `tmp_path`."""

    def __init__(self, tmp_path: pathlib.Path, script: str = "real", *, port: int = 0,
                 simulation_port: int = 0) -> None:
        import subprocess

        self.home = tmp_path / "home"
        self.home.mkdir(exist_ok=True)
        self.bin_dir = tmp_path / "venv" / "bin"
        write_script(self.bin_dir, script)
        self.port = port or free_port()
        self.simulation_port = simulation_port or free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.data_dir = self.home / ".tallowmere"
        env = dict(os.environ)
        env.update(HOME=str(self.home), TALLOWMERE_LOCAL_RUNNER_SUPERVISOR_PORT=str(self.port),
                   TALLOWMERE_LOCAL_RUNNER_SIMULATION_PORT=str(self.simulation_port),
                   PYTHONPATH=os.pathsep.join(p for p in (PACKAGE_ROOT, env.get("PYTHONPATH")) if p))
        source = ("import sys\n"
                  f"sys.executable = {str(self.bin_dir / 'python')!r}\n"
                  "from tallowmere.local_runner import supervisor\n"
                  "sys.exit(supervisor.run(log_level='warning'))\n")
        self.proc = subprocess.Popen([PYTHON, "-c", source], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, cwd=str(tmp_path))
        self.banner = self.proc.stdout.readline().strip()
        import httpx

        if not wait_until(lambda: self._answers(httpx), timeout=30):
            self.proc.kill()
            raise RuntimeError(f"supervisor did not start: {self.banner} {self.proc.stdout.read()}")

    def _answers(self, httpx) -> bool:
        try:
            return httpx.get(self.url + "/healthz", timeout=1.0, trust_env=False).status_code == 200
        except httpx.HTTPError:
            return self.proc.poll() is not None and False

    def child_pid(self):
        from tallowmere.local_runner import paths, supervisor

        return supervisor._read_pid(paths.serve_pid_path(self.data_dir))

    def terminate(self) -> int:
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=15)
        finally:
            self.proc.stdout.close()

    def close(self) -> None:
        pid = self.child_pid()
        if pid and pid > 0:
            try:
                os.kill(pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        if not self.proc.stdout.closed:
            self.proc.stdout.close()
