"""The structured events of the evaluator, the trade rotations, the scoring kit
and the era-configuration loaders, in a program that embeds the library: with
structlog left unconfigured they reach the standard-library logger of the
module (and so the program's own logging set-up), never standard output; once
the program configures structlog they go where its configuration says."""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys

import tallowmere

MODULES = ["tallowmere.simulator_engine.formula_runner", "tallowmere.functions.rotations.event.trade",
           "tallowmere.functions.scoring_kit", "tallowmere.cycle_charter"]

# Each module's own logger sends one debug and one warning event; the scoring
# kit also logs a refused input through its own check.
PROGRAM = """
import importlib, io, json, logging, sys
import structlog
MODULES = %r
class Kept(logging.Handler):
    records = []
    def emit(self, record):
        self.records.append([record.name, record.levelname, record.getMessage()])
logging.getLogger().addHandler(Kept())
logging.getLogger().setLevel(logging.DEBUG)
def send():
    for name in MODULES:
        mod = importlib.import_module(name)
        log = getattr(mod, "_logger", None) or mod.log
        log.debug("probe.debug", module=name)
        log.warning("probe.warning", module=name)
    import pandas as pd
    from tallowmere.functions import scoring_kit
    try:
        scoring_kit.validate_dataframe(pd.DataFrame({"a": [1]}), ["a", "b"], "prices")
    except ValueError:
        pass
send()
unconfigured = Kept.records[:]
del Kept.records[:]
sink = io.StringIO()
structlog.configure(processors=[structlog.processors.add_log_level, structlog.processors.KeyValueRenderer(
    key_order=["event", "level"])], logger_factory=structlog.PrintLoggerFactory(sink))
send()
json.dump({"unconfigured": unconfigured, "configured_stdlib": Kept.records,
           "configured_sink": sink.getvalue().splitlines()}, sys.stderr)
""" % (MODULES,)


def test_structured_events_follow_the_programs_logging_and_never_reach_stdout(tmp_path):
    env = dict(os.environ)
    package_root = str(pathlib.Path(tallowmere.__file__).resolve().parent.parent)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    out = subprocess.run([sys.executable, "-c", PROGRAM], capture_output=True, text=True, env=env, timeout=120,
                         cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert out.stdout == ""
    got = json.loads(out.stderr)
    by_logger = [(name, level) for name, level, _ in got["unconfigured"]]
    expected = [pair for name in MODULES for pair in ((name, "DEBUG"), (name, "WARNING"))]
    assert by_logger == expected + [("tallowmere.functions.scoring_kit", "DEBUG")]
    texts = [text for _, _, text in got["unconfigured"]]
    assert all(("probe.debug" in t or "probe.warning" in t) and f"module={n}" in t
               for t, (n, _) in zip(texts, expected))
    assert "dataframe_validation_failed" in texts[-1] and "component=scoring_kit" in texts[-1]
    # Configured: the program's own factory gets every event, the stdlib loggers none.
    assert got["configured_stdlib"] == []
    sink = got["configured_sink"]
    assert sink[:2] == ["event='probe.debug' level='debug' module='%s'" % MODULES[0],
                        "event='probe.warning' level='warning' module='%s'" % MODULES[0]]
    assert len(sink) == 2 * len(MODULES) + 1 and sink[-1].startswith("event='dataframe_validation_failed'")
