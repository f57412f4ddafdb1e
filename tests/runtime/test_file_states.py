"""What the runtime reads from the synced era once per file state: a state is
the file's identity, size and both times, and it is kept only once its times
lie behind the clock (file times are coarse on many file systems, so a
rewrite in place just after a read can keep every field)."""

from __future__ import annotations

import os
import pathlib

import pytest

from tallowmere._runtime import adapter as adapter_mod
from tallowmere._runtime import per_era
from tallowmere.sync import IntegrityError

from .conftest import open_era


def _found_pnl_path(runtime, sid):
    return pathlib.Path(runtime.data_dir, "found_signals", sid, "is_pnl.arrow")


@pytest.fixture()
def opened(runtime, wallet):
    open_era(runtime, wallet)
    return runtime


def _settled_clock(monkeypatch):
    monkeypatch.setattr(adapter_mod, "_now_ns", lambda: 2**62)


def test_a_rewrite_in_place_that_puts_the_times_back_is_refused(opened, era, monkeypatch):
    _settled_clock(monkeypatch)
    ev = opened.evaluator
    sid = sorted(era.found_signals)[0]
    assert ev.load_found_signal_pnl(sid) is not None          # checked and kept for this state
    path = _found_pnl_path(opened, sid)
    st = os.stat(path)
    data = bytearray(path.read_bytes())
    data[-64] ^= 0xFF                                         # same size, other bytes
    with open(path, "r+b") as fh:
        fh.write(data)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))      # the modification time as it was
    assert (os.stat(path).st_size, os.stat(path).st_mtime_ns, os.stat(path).st_ino) == \
        (st.st_size, st.st_mtime_ns, st.st_ino)
    with pytest.raises(IntegrityError, match="does not match the manifest"):
        ev.load_found_signal_pnl(sid)


@pytest.mark.parametrize("settled, hashes", [(False, 3), (True, 1)])
def test_a_recent_file_is_checked_at_every_use(opened, era, monkeypatch, settled, hashes):
    if settled:
        _settled_clock(monkeypatch)
    else:  # the clock just past the file's times: not settled yet
        sid = sorted(era.found_signals)[0]
        st = os.stat(_found_pnl_path(opened, sid))
        monkeypatch.setattr(adapter_mod, "_now_ns", lambda: max(st.st_mtime_ns, st.st_ctime_ns) + 5 * 10**7)
    calls = []
    real = per_era._sha256_file
    monkeypatch.setattr(per_era, "_sha256_file", lambda path: calls.append(path) or real(path))
    sid = sorted(era.found_signals)[0]
    tables = [opened.evaluator.load_found_signal_pnl(sid) for _ in range(3)]
    assert all(t is not None for t in tables)
    assert len([p for p in calls if p.endswith("is_pnl.arrow")]) == hashes
