"""Stateful reductions against crafted states, checkpoint files and paths."""

from __future__ import annotations

import logging
import os
import pathlib
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from tallowmere.functions.reductions import merit_scaler, moving_tally_root
from tallowmere.functions.reductions.merit_scaler import MeritScalerReduction
from tallowmere.functions.reductions.scaled_by_swing import ScaledBySwingReduction

A, N = 2, 3
BIG = 2 ** 63 - 1


def swing():
    return ScaledBySwingReduction(3, False, N, A)


def merit():
    return MeritScalerReduction(3, 2, N, A)


MAKERS = {"swing": swing, "merit": merit}


def step(r, seed=0):
    rng = np.random.default_rng(seed)
    return r(rng.normal(size=(A, N)), signal_pnl=rng.normal(size=A))


@pytest.fixture(params=sorted(MAKERS))
def make(request):
    return MAKERS[request.param]


def counters(r):
    return [k for k in ("count", "head", "sharpe_head", "turnover_head") if k in r.get_state()]


# ------------------------------------------------------------ set_state


def test_a_counter_that_cannot_advance_is_refused(make):
    r = make()
    for key in counters(r):
        for value, message in [(BIG, f"State {key} must be < {BIG}; got {BIG}"),
                               (2 ** 64, f"State {key} must be < {BIG}; got {2 ** 64}"),
                               (-2 ** 64, f"State {key} must be >= 0; got {-2 ** 64}")]:
            state = r.get_state()
            state[key] = value
            with pytest.raises(ValueError) as info:
                r.set_state(state)
            assert str(info.value) == message
    state = r.get_state()
    state["count"] = BIG - 1  # the largest that can still take a row
    r.set_state(state)


def test_a_counter_set_by_hand_at_the_top_is_an_overflow_error_not_a_wrapped_sum(make):
    r = make()
    r._row_count = BIG
    with pytest.raises(OverflowError, match=f"^_row_count cannot advance past {BIG}$"):
        step(r)
    assert r._row_count == BIG


def test_big_endian_state_arrays_are_taken_in_native_order(make):
    r = make()
    for seed in range(4):
        step(r, seed)
    state = r.get_state()
    swapped = {k: (v.astype(v.dtype.newbyteorder(">")) if isinstance(v, np.ndarray) else v)
               for k, v in state.items()}
    other = make()
    other.set_state(swapped)
    for k, v in other.get_state().items():
        if isinstance(v, np.ndarray):
            assert v.dtype.isnative and np.array_equal(v, state[k], equal_nan=True), k
    np.testing.assert_array_equal(step(other, 9), step(r, 9))


@pytest.mark.parametrize("state, exc, message", [
    (None, TypeError, "State must be a mapping; got NoneType"),
    (5, TypeError, "State must be a mapping; got int"),
    ({}, KeyError, "\"State is missing key 'A'\""),
    ({"A": np.arange(2)}, ValueError, "State A must be a single integer; got ndarray"),
])
def test_states_that_are_no_state_get_clear_errors(make, state, exc, message):
    with pytest.raises(exc) as info:
        make().set_state(state)
    assert str(info.value) == message


def test_a_missing_array_is_a_key_error_naming_it(make):
    r = make()
    state = r.get_state()
    del state["running_sum"]
    with pytest.raises(KeyError, match="State is missing key 'running_sum'"):
        r.set_state(state)


def test_an_array_counter_is_refused(make):
    r = make()
    state = r.get_state()
    state["count"] = np.array([1, 2])
    with pytest.raises(ValueError, match="^State count must be an integer; got ndarray$"):
        r.set_state(state)


def test_resize_refuses_a_capacity_that_is_no_integer(make):
    with pytest.raises(TypeError, match="^new_N_alloc must be an integer; got ndarray$"):
        make().resize(np.arange(3))


def test_a_payload_is_read_from_contiguous_bytes_only(make):
    r = make()
    for seed in range(4):
        step(r, seed)
    payload = r._serialize_state()
    before = r.get_state()
    # Views whose bytes are not one forward run (read from their start
    # pointer they would run past their ends) are refused with the buffer
    # protocol's own error (memoryview and numpy word it differently), the
    # state kept.
    doubled = np.frombuffer(payload * 2, dtype=np.uint8)
    for view in (memoryview(bytearray(payload))[::-1], doubled[::-2], doubled[1::2]):
        with pytest.raises((BufferError, ValueError), match="contiguous"):
            r._deserialize_state(view)
        for k, v in r.get_state().items():
            assert np.array_equal(v, before[k], equal_nan=True), k
    # Any contiguous bytes-like payload is read as its bytes.
    for data in (bytearray(payload), memoryview(payload), np.frombuffer(payload, dtype=np.uint8)):
        other = make()
        other._deserialize_state(data)
        for k, v in other.get_state().items():
            assert np.array_equal(v, before[k], equal_nan=True), k


# ------------------------------------------------------------ recover


def rewrite_counters(path, module, values):
    data = pathlib.Path(path).read_bytes()
    header, payload = data[:28], bytearray(data[28:])
    for i, v in enumerate(values):
        payload[4 * i: 4 * i + 4] = struct.pack("<i", v)
    payload = bytes(payload)
    pathlib.Path(path).write_bytes(header[:20] + struct.pack("<Q", module._ringsum(payload)) + payload)


@pytest.mark.parametrize("maker, module, logger", [
    (swing, moving_tally_root, "tallowmere.functions.reductions.moving_tally_root"),
    (merit, merit_scaler, "tallowmere.functions.reductions.merit_scaler"),
])
def test_a_checkpoint_with_counters_set_state_refuses_is_a_cold_start(tmp_path, caplog, maker, module, logger):
    r = maker()
    for seed in range(5):
        step(r, seed)
    path = tmp_path / "state.bin"
    r.checkpoint(path)
    rewrite_counters(path, module, [-5, 3, 3])
    with caplog.at_level(logging.WARNING, logger=logger):
        assert r.recover(path) is False
    (record,) = [rec for rec in caplog.records if rec.name == logger]
    assert record.getMessage().endswith("State count must be >= 0; got -5 \u2014 cold starting")
    assert r._row_count == 0 and (r._pnl_buffer == 0).all()
    fresh = maker()
    np.testing.assert_array_equal(step(r, 7), step(fresh, 7))


# ------------------------------------------------------------ checkpoint paths


@pytest.mark.parametrize("utility", [3, 2.5, object(), b"state.bin", ["state.bin"]])
def test_only_text_and_path_objects_name_a_checkpoint(tmp_path, monkeypatch, make, utility):
    monkeypatch.chdir(tmp_path)
    r = make()
    with pytest.raises(TypeError, match="^checkpoint path must be a str or os.PathLike; got "):
        r.checkpoint(utility)
    with pytest.raises(TypeError, match="^checkpoint path must be a str or os.PathLike; got "):
        r.recover(utility)
    assert list(tmp_path.iterdir()) == []


def test_a_path_with_a_nul_is_refused(tmp_path, make):
    r = make()
    for bad in (str(tmp_path / "a\0b"), pathlib.PurePosixPath("x") / "a\0b"):
        with pytest.raises(ValueError, match="^checkpoint path must not contain a NUL character$"):
            r.checkpoint(bad)
        with pytest.raises(ValueError, match="^checkpoint path must not contain a NUL character$"):
            r.recover(bad)
    assert list(tmp_path.iterdir()) == []


def test_path_objects_and_undecodable_names_work(tmp_path, monkeypatch, make):
    monkeypatch.chdir(tmp_path)  # a path object must never become a file named after its repr here
    r = make()
    step(r)

    class Where:
        def __fspath__(self):
            return os.fsencode(str(tmp_path / "via-bytes.bin"))

    for target in (tmp_path / "a.bin", Where(), str(tmp_path / "b\udcff.bin")):
        r.checkpoint(target)
        fresh = make()
        assert fresh.recover(target) is True and fresh._row_count == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["a.bin", "via-bytes.bin", os.fsdecode(b"b\xff.bin")])


def test_a_name_that_cannot_be_encoded_is_a_unicode_error(tmp_path, make):
    with pytest.raises(UnicodeEncodeError):
        make().checkpoint(str(tmp_path / "lone\ud800.bin"))


def test_a_checkpoint_larger_than_memory_is_a_memory_error_that_keeps_no_descriptor(tmp_path):
    # A sparse 64 GiB file under a capped address space: the whole-file read
    # cannot allocate. The error reaches the caller, the state stays as it
    # was, and the file is closed again (each try leaked a descriptor).
    big = tmp_path / "state.bin"
    with open(big, "wb") as f:
        f.truncate(64 << 30)
    code = textwrap.dedent(f"""
        import os, resource
        import numpy as np
        from tallowmere.functions.reductions.scaled_by_swing import ScaledBySwingReduction
        r = ScaledBySwingReduction(3, False, 3, 2)
        r(np.ones((2, 3)), signal_pnl=np.ones(2))
        with open("/proc/self/status") as f:
            vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize"))
        resource.setrlimit(resource.RLIMIT_AS, (vm + (512 << 20), resource.RLIM_INFINITY))
        fds = len(os.listdir("/proc/self/fd"))
        for _ in range(3):
            try:
                r.recover({str(big)!r})
            except MemoryError as e:
                assert "does not fit in memory" in str(e), e
            else:
                raise AssertionError("recovered")
        assert r._row_count == 1 and r._head == 1, (r._row_count, r._head)
        assert len(os.listdir("/proc/self/fd")) == fds, "descriptors leaked"
        print("refused")
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OPENBLAS_NUM_THREADS="1"))
    assert proc.returncode == 0 and proc.stdout.strip() == "refused", proc.stderr


def test_a_failed_rename_leaves_no_temporary_file(tmp_path, make):
    r = make()
    step(r)
    target = tmp_path / "taken"
    target.mkdir()
    (target / "child").write_text("keeps the directory non-empty")
    with pytest.raises(OSError) as info:
        r.checkpoint(target)
    assert info.value.filename == str(target) + ".tmp" and info.value.filename2 == str(target)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["taken"]


def test_a_failed_write_leaves_no_temporary_file(tmp_path, make):
    if not os.path.exists("/dev/full"):
        pytest.skip("needs /dev/full")
    r = make()
    step(r)
    link = tmp_path / "full"
    (tmp_path / "full.tmp").symlink_to("/dev/full")  # the temporary file's writes fail with ENOSPC
    with pytest.raises(OSError):
        r.checkpoint(link)
    assert list(tmp_path.iterdir()) == []
