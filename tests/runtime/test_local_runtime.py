"""Local stand-ins of the runtime: the era data file format and the operator registry."""

from __future__ import annotations

import types

import numpy as np
import pytest

from tallowmere._runtime.feature_files import LocalBacktester, read_feature_file, write_feature_file
from tallowmere._runtime.local_registry import LocalEntry, LocalRegistry
from tallowmere.functions.rotations.longitudinal.accumulators import LongitudinalSum


def test_feature_file_round_trip(tmp_path):
    m = np.arange(12.0).reshape(4, 3)
    m[1, 2] = np.nan
    path = tmp_path / "close.arrow"
    write_feature_file(path, m)
    out = LocalBacktester().reconstruct_feature(str(path), "universe_x")
    assert out.dtype == np.float64 and out.flags.c_contiguous
    np.testing.assert_array_equal(out, m)
    assert not (tmp_path / "close.arrow.tmp").exists()
    write_feature_file(tmp_path / "empty.arrow", np.empty((5, 0)))
    assert read_feature_file(tmp_path / "empty.arrow").shape == (5, 0)
    with pytest.raises(ValueError, match="two-dimensional"):
        write_feature_file(path, np.zeros(3))


def test_a_feature_file_that_cannot_be_put_in_place_leaves_no_temporary_file(tmp_path):
    # A directory stands at the path: the write failed at its last step and
    # left the whole file beside it under its temporary name.
    (tmp_path / "taken.arrow").mkdir()
    with pytest.raises(OSError):
        write_feature_file(tmp_path / "taken.arrow", np.ones((2, 2)))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["taken.arrow"]


def test_registry_creates_and_restores_with_checks():
    reg = LocalRegistry([LocalEntry("longitudinal_sum", "rotation", LongitudinalSum,
                                    [{"name": "window", "type": "int"}], True, 2)], n_alloc=3)
    assert reg.has("longitudinal_sum") and not reg.has("nope") and not reg.has_factory("longitudinal_sum")
    op = reg.create_instance("longitudinal_sum", window=4)
    assert op._n_alloc == 3 and op.window == 4
    state = types.SimpleNamespace(function_name="longitudinal_sum", function_version=2, data=op.get_state())
    again = reg.create_instance_from_state("longitudinal_sum", state, window=4)
    assert again.get_state()["head"] == op.get_state()["head"]
    with pytest.raises(ValueError, match="does not match"):
        reg.create_instance_from_state("longitudinal_sum", types.SimpleNamespace(
            function_name="longitudinal_sum", function_version=1, data={}), window=4)
    with pytest.raises(ValueError, match="cannot restore"):
        reg.create_instance_from_state("longitudinal_sum", types.SimpleNamespace(
            function_name="other", function_version=2, data={}), window=4)
