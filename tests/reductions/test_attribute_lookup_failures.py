"""A checkpoint target whose type's `__fspath__` lookup fails: the interrupt,
exit or failing property reaches the caller instead of the target being
taken for something that is not a path."""

from __future__ import annotations

import numpy as np
import pytest

from interrupt_kit import FAILURES
from tallowmere.functions.reductions.merit_scaler import MeritScalerReduction

A, N = 2, 3


def target_type(exc, path):
    # The check reads `__fspath__` off the target's type, where a metaclass
    # property answers it; os.fspath then takes the class's own method.
    class Meta(type):
        armed = False

        @property
        def __fspath__(cls):
            if Meta.armed:
                Meta.armed = False
                raise exc()
            return cls.__dict__["__fspath__"]

    return Meta("Where", (), {"__fspath__": lambda self: str(path)})


@pytest.mark.parametrize("exc", FAILURES)
@pytest.mark.parametrize("call", ["checkpoint", "recover"])
def test_a_failing_fspath_lookup_propagates(exc, call, tmp_path):
    r = MeritScalerReduction(3, 2, N, A)
    rng = np.random.default_rng(0)
    r(rng.normal(size=(A, N)), signal_pnl=rng.normal(size=A))
    where = target_type(exc, tmp_path / "r.bin")()
    r.checkpoint(where)
    type(type(where)).armed = True
    with pytest.raises(exc):
        getattr(MeritScalerReduction(3, 2, N, A), call)(where)
    assert MeritScalerReduction(3, 2, N, A).recover(where) is True
