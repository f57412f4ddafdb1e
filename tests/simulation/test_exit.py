"""A script that ends with simulations it never fetched exits cleanly: those
still running are cancelled at exit, and the sync threads they started are
not unwound through native frames while the interpreter finalizes."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import host_probes
import tallowmere

CHILD = textwrap.dedent("""
    import json, os, subprocess, sys, time
    from tallowmere import bot_enrolment
    import tallowmere.rehearse_alpha as ra

    data_dir, scenario = sys.argv[1:3]
    standin = subprocess.Popen([sys.executable, "-m", "tallowmere._platform_standin"], stdout=subprocess.PIPE,
                               text=True)
    try:
        info = json.loads(standin.stdout.readline())
        os.environ["SSL_CERT_FILE"] = info["ca_file"]
        bot_enrolment.configure(server_url=info["api_url"], data_dir=data_dir, auto_heartbeat=False)
        bot_enrolment.register(invite_code=info["invite_code"], data_dir=data_dir, bootstrap_runtime=True)
        graph = {"type": "rotation", "node": "longitudinal_mean",
                 "children": [{"type": "feature", "node": "feature_returns_perp_d31a72"}, {"type": "int", "node": 5}]}
        handles = [ra.rehearse_alpha(graph, "hltop100", signal_pool_id="core") for _ in range(4)]
        if scenario == "complete":
            while any(h.status().phase != "complete" for h in handles):
                time.sleep(0.05)
    finally:
        standin.terminate()
    print(scenario, flush=True)
""")


@pytest.mark.parametrize("scenario", ["running", "complete"])
def test_a_script_that_ends_without_fetching_its_simulations_exits_cleanly(tmp_path, scenario):
    # Both ended in a segfault or an abort ("PyGILState_Release: thread state
    # ... must be current") once the interpreter finalized.
    env = dict(os.environ)
    root = str(pathlib.Path(tallowmere.__file__).resolve().parent.parent)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (root, env.get("PYTHONPATH")) if p)
    host_probes.child_pythonpath(env)
    data_dir = tmp_path / "data"
    data_dir.mkdir()
    child = subprocess.run([sys.executable, "-c", CHILD, str(data_dir), scenario], env=env, capture_output=True,
                           text=True, timeout=180, cwd=tmp_path)
    assert child.returncode == 0, child.stderr[-4000:]
    assert child.stdout.strip() == scenario and "Fatal Python error" not in child.stderr


# A step that outlasts the exit handler's wait: the strategy's evaluation
# keeps running Python code, so its thread next takes the interpreter lock
# while the interpreter finalizes.
BUSY_CHILD = textwrap.dedent("""
    import pathlib, sys, threading, time
    sys.path.insert(0, sys.argv[2])
    import sim_kit
    import tallowmere.rehearse_alpha as ra

    where = sys.argv[3]

    def busy(*args, **kwargs):
        entered.set()
        while True:
            time.sleep(0.005)

    entered = threading.Event()
    world = sim_kit.make_world(pathlib.Path(sys.argv[1]))
    if where == "evaluation":
        world.evaluator.evaluate_expression = busy
    elif where == "phase":
        world.inject(set_phase=lambda phase: phase == "evaluating" and busy())
    elif where == "sync":
        world.sync.request_for_sync = busy
    else:
        world.correlate = busy
        world.inject()
    ra.rehearse_alpha(sim_kit.graph(), signal_pool_id=sim_kit.POOL)
    if entered.wait(30):
        print(where, flush=True)
""")


@pytest.mark.parametrize("where", ["sync", "evaluation", "phase", "correlation"])
def test_a_step_still_running_after_the_exit_wait_does_not_crash_the_exit(tmp_path, where):
    # The thread was unwound through the pipeline's native frames once the
    # interpreter finalized: a segfault at every such exit.
    env = dict(os.environ)
    root = str(pathlib.Path(tallowmere.__file__).resolve().parent.parent)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (root, env.get("PYTHONPATH")) if p)
    host_probes.child_pythonpath(env)
    child = subprocess.run([sys.executable, "-c", BUSY_CHILD, str(tmp_path), str(pathlib.Path(__file__).parent), where],
                           env=env, capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert child.returncode == 0, child.stderr[-4000:]
    assert child.stdout.strip() == where and "Fatal Python error" not in child.stderr
