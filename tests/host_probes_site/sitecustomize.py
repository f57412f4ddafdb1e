"""Loaded at start-up by a test's child interpreter (see tests/host_probes.py):
the same fixed memory and cores as in the test process."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import host_probes  # noqa: E402

sys.path.pop(0)
host_probes.pin(setattr)
