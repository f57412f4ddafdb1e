"""Optional attributes the evaluator and the lot conductor look up on what a
caller hands them (a context's `_collect_node_outputs`, a path's
`__fspath__`): an interrupt, an exit or a failing property raised by the
lookup reaches the caller instead of reading as "not there"."""

from __future__ import annotations

import numpy as np
import pyarrow as pa
import pyarrow.ipc as ipc
import pytest

from evaluator_kit import feat, rot
from interrupt_kit import FAILURES, armed, failing_read
from tallowmere.simulator_engine import formula_runner as fr
from tallowmere.simulator_engine import lot_conductor as lc


@pytest.mark.parametrize("exc", FAILURES)
def test_a_failing_collect_flag_lookup_propagates(exc, era, registry):
    # Taken for absent, the flag fell back to "collect when instances are
    # bound", quietly giving node outputs the caller had turned off.
    cls = failing_read(fr.EvaluationContext, "_collect_node_outputs", exc, value=False)
    ctx = cls(era["features"], dict(era["index"]), registry=registry)
    cls.armed = True
    with pytest.raises(exc):
        fr.evaluate(rot("neg", feat("close")), ctx)
    result = fr.evaluate(rot("neg", feat("close")), ctx)
    np.testing.assert_array_equal(np.asarray(result), -era["features"][0])


@pytest.mark.parametrize("exc", FAILURES)
def test_a_failing_fspath_lookup_ends_the_read(exc, tmp_path):
    path = tmp_path / "ok.arrow"
    with ipc.new_file(str(path), pa.schema([("a", pa.float64())])) as w:
        w.write_table(pa.table({"a": [1.0, 2.0]}))
    where = armed(failing_read(object, "__fspath__", exc, value=lambda: str(path)))
    with pytest.raises(exc):
        lc._read_wide_format_pnl(where)
    np.testing.assert_array_equal(lc._read_wide_format_pnl(where), [[1.0], [2.0]])
