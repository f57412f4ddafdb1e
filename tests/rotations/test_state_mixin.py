"""The longitudinal state protocol, exercised through small families that
declare their state the ways the rotation families do."""

from __future__ import annotations

import numpy as np
import pytest

from tallowmere.functions.rotations._boilerplate import RotationBase
from tallowmere.functions.rotations.longitudinal._state import LongitudinalStateMixin


class Family(LongitudinalStateMixin, RotationBase):
    """Ring plus per-instrument fill values, an int64 'count' array and a scalar."""

    _name = "toy_family"
    arity = 1
    _STATE_KEYS = ("ring", "last_valid", "count", "head", "k")
    _ARRAY_KEYS = ("ring", "last_valid", "count")
    _CORE_ARRAY_KEYS = ("ring",)
    _RESIZE_FILL_VALUES = {"last_valid": np.nan}

    def __init__(self, window, N_alloc, **kw):
        super().__init__(N_alloc=N_alloc, **kw)
        self.window = window
        self._ring = np.zeros((window, N_alloc))
        self._last_valid = np.full(N_alloc, np.nan)
        self._count = np.zeros(N_alloc, np.int64)
        self._head = 0
        self._k = 3
        self.resets = 0

    def _reset(self):
        self.resets += 1


def filled(N=3):
    f = Family(2, N, ignored="kw")
    f._ring[:] = np.arange(2 * N).reshape(2, N)
    f._last_valid[:] = np.arange(N) + 0.5
    f._count[:] = 7
    f._head = 9
    return f


def test_mro_stateful_and_constructor_keywords_reach_the_base():
    f = Family(2, 3, anything=1)
    assert Family.__mro__[1:3] == (LongitudinalStateMixin, RotationBase)
    assert f.stateful is True and f._n_alloc == 3 and f._output_buf.shape == (3,)
    assert LongitudinalStateMixin._STATE_KEYS == ()


def test_get_state_copies_in_key_order_and_set_state_restores_in_place():
    f = filled()
    s = f.get_state()
    assert list(s) == list(Family._STATE_KEYS) and s["head"] == 9 and s["k"] == 3
    assert s["ring"] is not f._ring and np.shares_memory(s["ring"], f._ring) is False
    g = Family(2, 3)
    ids = (id(g._ring), id(g._count))
    view = g._ring[0]
    g.set_state(s)
    assert (id(g._ring), id(g._count)) == ids and view.tolist() == [0.0, 1.0, 2.0]
    for k, v in g.get_state().items():
        np.testing.assert_array_equal(v, s[k])
    # integer arrays and lists are accepted when they fit the element type
    g.set_state(dict(s, ring=s["ring"].astype(np.int32).tolist(), count=[1, 2, 3]))
    assert g._ring.dtype == np.float64 and g._count.dtype == np.int64 and g._count.tolist() == [1, 2, 3]


@pytest.mark.parametrize("edit,exc,msg", [
    ({"ring": np.zeros((2, 4))}, ValueError, r"shape \(2, 4\); expected \(2, 3\)"),
    ({"count": np.zeros(3)}, ValueError, "dtype float64; expected int64"),
    ({"count": np.array([2 ** 63, 0, 0], dtype=np.uint64)}, ValueError, "range"),
    ({"head": -1}, ValueError, "non-negative"),
    ({"head": "9"}, TypeError, "integer"),
    ({"head": True}, TypeError, "integer"),
])
def test_refused_state_leaves_every_field_unchanged(edit, exc, msg):
    f = filled()
    before = f.get_state()
    bad = dict(before)
    bad["last_valid"] = np.zeros(3)          # a valid change that must not be applied
    bad.update(edit)
    with pytest.raises(exc, match=msg):
        f.set_state(bad)
    for k, v in f.get_state().items():
        np.testing.assert_array_equal(v, before[k])


def test_resize_grows_instrument_axis_with_fill_values_and_buffers():
    f = filled()
    ring = f._ring.copy()
    f.resize(5)
    assert f._n_alloc == 5 and f._output_buf.shape == (5,) and f._combined_nan_buf.shape == (5,)
    np.testing.assert_array_equal(f._ring[:, :3], ring)
    assert not f._ring[:, 3:].any()
    np.testing.assert_array_equal(f._last_valid, [0.5, 1.5, 2.5, np.nan, np.nan])
    assert f._count.tolist() == [7, 7, 7, 0, 0] and f._head == 9
    f.resize(5)
    assert f._n_alloc == 5
    with pytest.raises(ValueError, match="Cannot shrink N_alloc from 5 to 4"):
        f.resize(4)
    with pytest.raises(TypeError):
        f.resize(5.0)
    assert f._ring.shape == (2, 5)


def test_resize_refuses_inconsistent_arrays_atomically():
    f = filled()
    f._last_valid = np.zeros(4)
    with pytest.raises(ValueError, match="last_valid"):
        f.resize(6)
    assert f._ring.shape == (2, 3) and f._n_alloc == 3


class Store:
    def __init__(self):
        self.saved = {}

    def write(self, name, state):
        self.saved[name] = state

    def read(self, name):
        return self.saved.get(name)


def test_checkpoint_and_recover_through_the_utility():
    f = filled()
    store = Store()
    f.checkpoint(store)
    assert list(store.saved) == ["toy_family"]
    g = Family(2, 3)
    assert g.recover(store) is True
    np.testing.assert_array_equal(g._ring, f._ring)
    empty = Family(2, 3)
    assert empty.recover(Store()) is False and empty.resets == 1


@pytest.mark.parametrize("obj, first_line", [
    (RotationBase, "RotationBase -- call boilerplate for all rotation classes."),
    (RotationBase.compute, "Rotation-specific computation. Subclasses MUST override."),
])
def test_rotation_base_documents_itself_and_its_hook(obj, first_line):
    assert first_line in obj.__doc__.splitlines()
