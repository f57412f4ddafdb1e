"""A state whose attribute lookup fails while the store reads its form: the
failure (an interrupt, an exit, a failing property) reaches the caller
instead of being taken for "no such attribute"."""

from __future__ import annotations

import pytest

from interrupt_kit import FAILURES, armed, failing_read
from tallowmere.operator_vault import FunctionState, build_default_store
from tallowmere.simulator_engine.formula_runner import FunctionState as SavedState

STORE = build_default_store().with_shape(N_alloc=3, A=2)
NAME = "longitudinal_mean"


@pytest.mark.parametrize("exc", FAILURES)
@pytest.mark.parametrize("record_cls, attr, fields", [
    (FunctionState, "function_name", lambda state: (NAME, 1, state)),  # the store's own record
    (SavedState, "state_data", lambda state: (NAME, state)),           # the evaluator's checkpoint record
])
def test_a_failing_lookup_of_the_state_form_propagates(exc, record_cls, attr, fields):
    state = STORE.create_instance(NAME, window=3).get_state()
    record = armed(failing_read(record_cls, attr, exc), *fields(state))
    with pytest.raises(exc):
        STORE.create_instance_from_state(NAME, record, window=3)
    # the same record read without a failure restores as before
    STORE.create_instance_from_state(NAME, record, window=3)
