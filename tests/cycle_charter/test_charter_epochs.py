"""Epochs, bar frequencies, first evaluated rows and typed field access."""

from __future__ import annotations

import subprocess
import sys
import types

import pytest

import tallowmere.cycle_charter as cc
from thread_kit import HELD_DECIMAL_IMPORT

E = cc.EpochName


def test_epoch_members_are_texts_and_parse_exactly():
    assert [m.value for m in E] == ["signal_is", "signal_os", "strategy_is", "strategy_os"]
    assert E.STRATEGY_IS == "strategy_is" and {"strategy_is": 1}[E.STRATEGY_IS] == 1
    assert E.from_str("signal_os") is E.SIGNAL_OS
    assert E.from_str(E.SIGNAL_OS) is E.SIGNAL_OS


@pytest.mark.parametrize("value, text", [("SIGNAL_OS", "SIGNAL_OS"), ("Signal_OS", "Signal_OS"),
                                         ("signal_os ", "signal_os "), (None, "None"), (5, "5"),
                                         ("\udc80", "\udc80"), ("signal_is\ud800", "signal_is\ud800")])
def test_epoch_from_str_refuses(value, text):
    with pytest.raises(ValueError) as info:
        E.from_str(value)
    assert str(info.value) == f"Unknown epoch '{text}'"
    assert info.value.__cause__ is not None


def test_valid_epochs_for_category():
    assert cc.valid_epochs_for_category("strategies") == frozenset({E.STRATEGY_IS, E.STRATEGY_OS})
    shared = [cc.valid_epochs_for_category(c) for c in ("signals", "features", "aggregations", "universes")]
    assert all(s is cc._ALL_EPOCH_NAMES for s in shared) and len(shared[0]) == 4
    for bad in ("strategy", "Signals", "\udc80"):
        with pytest.raises(ValueError, match=f"^Unknown epoch category '{bad}'$") as info:
            cc.valid_epochs_for_category(bad)
        assert isinstance(info.value.__cause__, KeyError)


def test_buffers_are_the_module_default():
    a, b = cc._default_epoch_buffer_minutes_by_name(), cc._default_epoch_buffer_minutes_by_name()
    assert a == {"signal_is": 20160, "signal_os": 20160, "strategy_is": 20160, "strategy_os": 20160}
    assert a is not b and all(type(k) is str for k in a)
    assert [cc.epoch_buffer_minutes(e) for e in list(E) + [e.value for e in E]] == [20160] * 8
    for bad in ("nope", "\ud800"):  # a lone surrogate, as JSON text may carry
        with pytest.raises(ValueError) as info:
            cc.epoch_buffer_minutes(bad)
        assert str(info.value) == f"Unknown epoch '{bad}'"


@pytest.mark.parametrize("value, minutes", [
    ("1m", 1), (None, 1), ("", 1), ("   ", 1), ("0m", 1), ("-5m", 1), ("1.5h", 1), ("h", 1),
    ("1h", 60), (" 1H ", 60), ("1d", 1440), ("2w", 2), (15, 15), (2.5, 1), ("15M", 15), ("30", 30),
])
def test_frequency_duration_minutes(value, minutes):
    assert cc._frequency_duration_minutes(value) == minutes



def test_two_threads_first_reading_a_frequency_both_get_their_answer():
    """Reading a count imports the decimal type at its first use, which lets
    other threads run; a second thread that reached it meanwhile waited for
    the first holding the interpreter lock, and both were stuck for good (a
    fresh interpreter: the first use is once a process)."""
    code = HELD_DECIMAL_IMPORT + r"""
from tallowmere import cycle_charter as cc

sys.setswitchinterval(60)  # the second thread goes on to its count once it has woken the first

class Frequency(str):
    def __bool__(self):  # read just before the count
        second_running.set()
        return True

got = []
first = threading.Thread(target=lambda: got.append(cc._frequency_duration_minutes("3h")))
first.start()
entered.wait(60)
got.append(cc._frequency_duration_minutes(Frequency("5m")))
first.join()
print(got)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert (out.returncode, out.stdout.strip()) == (0, "[180, 5]"), out.stderr

@pytest.mark.parametrize("buffer, frequency, row", [
    (20160, "1m", 20160), (20160, None, 20160), (20160, "5m", 4032), (20160, "4h", 84),
    (20160, "1d", 14), (20160, "11m", 1833), (20160, "30", 672), (20160, "2w", 10080),
    (0, "1h", 0), (None, "1h", 0), (-5, "1m", 0), ("x", "1m", 0), (90, "1h", 2), (59, "1h", 1),
    (1, "1d", 1), ("20160", "5m", 4032), (20160.9, "1m", 20160),
])
def test_derive_epoch_start_row(buffer, frequency, row):
    assert cc._derive_epoch_start_row(buffer, frequency) == row


def test_derive_epoch_start_row_infinite_buffer_overflows():
    with pytest.raises(OverflowError):
        cc._derive_epoch_start_row(float("inf"), "1m")


def test_field_enum_and_field_names():
    F = cc.CycleCharterField
    assert len(F) == 46 and F("tallow_price") is F.TALLOW_PRICE and F.ERA_ID == "era_id"
    with pytest.raises(ValueError):
        F("state")
    names = cc._CYCLE_CHARTER_FIELD_NAMES
    assert isinstance(names, frozenset) and len(names) == 120
    assert {"trait_roster", "input_plan", "N_alloc", "T", "P"} <= names
    assert {f.value for f in F} <= names
    import dataclasses
    assert names == {f.name for f in dataclasses.fields(cc.CycleCharter)}


def test_cycle_charter_get():
    F = cc.CycleCharterField
    record = types.SimpleNamespace(market_id=None, tallow_price=0.5)
    assert cc.cycle_charter_get(record, F.TALLOW_PRICE) == 0.5
    assert cc.cycle_charter_get(record, F.MARKET_ID, 3) is None  # default only for a missing attribute
    assert cc.cycle_charter_get(None, F.TALLOW_PRICE, 0.0) == 0.0
    assert cc.cycle_charter_get(None, F.ERA_ID, None) is None
    assert cc.cycle_charter_get({"era_id": 1}, F.ERA_ID, "d") == "d"
    with pytest.raises(AttributeError):
        cc.cycle_charter_get({"era_id": 1}, F.ERA_ID)
    with pytest.raises(ValueError) as info:
        cc.cycle_charter_get(None, F.TALLOW_PRICE)
    assert str(info.value) == "cycle_charter is None; cannot read field 'tallow_price' without a default"
    for args in ((record, "era_id"), (None, "era_id", 0)):
        with pytest.raises(TypeError, match="^cycle_charter_get requires field: CycleCharterField, got str$"):
            cc.cycle_charter_get(*args)
