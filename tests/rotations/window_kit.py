"""Helpers shared by the window-rotation tests: driving an operator row by
row through the call contract, random panels with the awkward cases, state
perturbations and the evaluator over batches."""

from __future__ import annotations

import pathlib
import subprocess
import sys
import textwrap

import numpy as np
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp


class Ctx:
    def __init__(self, veil):
        self.roster_veil = veil
        self.current_day_index = 0


def veil_of(universe, shape):
    if universe is None:
        return np.ones(shape, np.uint8)
    return (np.isfinite(universe) & (universe != 0)).astype(np.uint8)


def stream(op, data, universe=None, start=0):
    """Rows start.. of `data` through `op(row, context=...)`, stacked."""
    T, N = data.shape
    ctx = Ctx(veil_of(universe, data.shape))
    rows = []
    for t in range(start, T):
        ctx.current_day_index = t
        rows.append(op(data[t], context=ctx))
    return np.array(rows).reshape(T - start, N)


def steps_in_own_buffer(a, b, x):
    """Steps `a` on each row of `x`, and `b` on the same row placed in b's own
    output buffer (the call keeps a clean float64 row where it lies, so input
    and output are one array): each slot's value must be read before its
    result is written, as with separate buffers, down to the sign of a zero.
    Infinities are blanked first, since the call would copy such a row."""
    x = np.where(np.isinf(x), np.nan, x)
    ctx = Ctx(np.ones(x.shape, np.uint8))
    for t, row in enumerate(x):
        ctx.current_day_index = t
        want = a(row, context=ctx)
        b._output_buf[:] = row
        got = b(b._output_buf, context=ctx)
        np.testing.assert_array_equal(got, want, err_msg=f"row {t}")
        ok = ~np.isnan(want)
        np.testing.assert_array_equal(np.signbit(got[ok]), np.signbit(want[ok]), err_msg=f"row {t}: sign of zero")
    same_state(b.get_state(), a.get_state())


def random_panel(seed, T=80, N=9):
    """Values of three scales with NaN, infinities, a constant run, a slot
    that never trades, a long gap, a run of zeros, and a universe with gaps."""
    rng = np.random.default_rng(seed)
    x = rng.normal(3.0, 2.0, size=(T, N)) * rng.choice([1.0, 1e6, 1e-6], size=(1, N))
    x[rng.random((T, N)) < 0.2] = np.nan
    x[rng.random((T, N)) < 0.04] = np.inf
    x[rng.random((T, N)) < 0.03] = -np.inf
    special = [lambda: x.__setitem__((slice(10, 25), 0), 4.25),
               lambda: x.__setitem__((slice(None), 1), np.nan),
               lambda: x.__setitem__((slice(30, 50), 2), np.nan),
               lambda: x.__setitem__((slice(5, 15), 3), 0.0),
               lambda: x.__setitem__((slice(40, 60), 4), np.round(x[40:60, 4]))]    # ties
    for put in special[:N]:
        put()
    universe = (rng.random((T, N)) > 0.15).astype(np.float64)
    universe[rng.random((T, N)) < 0.05] = np.nan
    return x, universe


def blanked(want, universe):
    want = np.array(want, dtype=np.float64, copy=True)
    want[veil_of(universe, want.shape) == 0] = np.nan
    return want


def assert_same(got, want, ulps=0, signs=False):
    """Equal to the bit (NaN where NaN), or within `ulps` units in the last place;
    with `signs`, zeros of the same sign too."""
    got, want = np.asarray(got), np.asarray(want)
    assert got.shape == want.shape and got.dtype == np.float64
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    if ulps == 0:
        np.testing.assert_array_equal(got, want)
        if signs:
            ok = ~np.isnan(want)
            np.testing.assert_array_equal(np.signbit(got[ok]), np.signbit(want[ok]), err_msg="sign of zero")
    else:
        ok = ~np.isnan(want)
        np.testing.assert_array_max_ulp(got[ok], want[ok], maxulp=ulps)


def check_streaming(op, refs, name, seed, ulps=0, signs=False):
    """A random panel streamed through `op` against the operator's reference:
    seed 0 through `op.batch_reference` (blanked here), others with the
    universe handed to the reference function."""
    x, universe = random_panel(seed)
    got = stream(op, x, universe)
    if seed == 0:
        want = blanked(op.batch_reference(x), universe)
    else:
        want = getattr(refs, name + "_batch_reference")(op, x, universe)
    assert_same(got, want, ulps, signs)


# Small (T, N) panels with NaN, infinities and signed zeros.
generated_panels = hnp.arrays(
    np.float64, hnp.array_shapes(min_dims=2, max_dims=2, min_side=1, max_side=12),
    elements=st.one_of(st.floats(-1e6, 1e6, width=32), st.sampled_from([np.nan, np.inf, -np.inf, 0.0, -0.0, 1.0])))


class Store:
    """A checkpoint utility kept in memory."""

    def __init__(self, stored=None):
        self.stored = dict(stored or {})
        self.writes = []

    def write(self, name, state):
        self.writes.append(name)
        self.stored[name] = state

    def read(self, name):
        return self.stored.get(name)


def same_state(a, b):
    assert list(a) == list(b)
    for k in a:
        np.testing.assert_array_equal(a[k], b[k], err_msg=k)


def evaluator_kit():
    # Once: this runs for thousands of cases, and a sys.path grown by each
    # one made PYTHONPATH too large for a child process's environment.
    engine_dir = str(pathlib.Path(__file__).resolve().parents[1] / "simulator_engine")
    if engine_dir not in sys.path:
        sys.path.insert(0, engine_dir)
    import evaluator_kit as kit
    return kit


def catalog_vault(n_alloc):
    """The operator store over the whole catalog, with capacity `n_alloc`."""
    from tallowmere.operator_vault import OperatorVault, build_default_store

    store, catalog = OperatorVault(N_alloc=n_alloc), build_default_store()
    for name in catalog.list_all():
        store.add(catalog.get_entry(name))
    return store


def evaluate_in_batches(ops, graph, x, universe, cuts):
    """The graph over the whole range, and over the batches between `cuts`
    with the saved states handed on; `ops` maps operator names to classes.
    Returns (whole, batched, last states, what the batches must give: the
    whole run with each later batch's warm-up rows blanked, less the rows
    its restored states count)."""
    kit = evaluator_kit()
    from tallowmere.simulator_engine import formula_runner as fr

    N = x.shape[1]
    reg = kit.TestRegistry([
        kit.Entry(name, "rotation", (lambda c: lambda **p: c(N_alloc=N, **p))(cls),
                  [{"name": "window", "type": "int"}], stateful=True)
        for name, cls in ops.items()])

    def run(rows, states=None):
        ctx = fr.EvaluationContext((x[rows],), {"close": 0}, universe=universe[rows], registry=reg)
        return fr.evaluate(graph(), ctx, states)

    whole, _ = run(slice(None))
    parts, states, carried = [], None, []
    edges = [0, *cuts, x.shape[0]]
    for a, b in zip(edges, edges[1:]):
        carried.append(states)
        w, states = run(slice(a, b), states)
        parts.append(w)
    warm = fr._compute_graph_warmup_rows(graph(), reg)
    return whole, np.vstack(parts), states, kit.batched_weights(whole, edges, warm, carried)


def run_isolated(code, timeout=120):
    """Runs `code` in a child interpreter (a crash must not take the test
    run with it) and returns its completed process."""
    import os
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)), timeout=timeout)


def replaced_on_the_instance(op, hooks, calls):
    """`op` with each of `hooks` replaced in its own dictionary by a wrapper
    that records the call in `calls` and runs the class's method."""
    for hook in hooks:
        original = getattr(op, hook)
        setattr(op, hook, (lambda h, f: lambda *a, **k: calls.append(h) or f(*a, **k))(hook, original))
    return op


def check_instance_hooks(name, make, hooks, *, seed, n, rows=12, calls=None, **params):
    """With `hooks` replaced in the instance's own dictionary (found before the
    class's methods by attribute lookup), the row and the evaluator's lane
    call them and give the plain instance's rows. `make(N_alloc=..., **params)`
    builds the operator; `params` are ints by name (a window first); `calls`
    is how many hook calls the run makes (one a row when not given)."""
    x, universe = random_panel(seed, T=rows, N=n)
    seen = []

    def build(N_alloc, **p):
        return replaced_on_the_instance(make(N_alloc=N_alloc, **p), hooks, seen)
    want = rows if calls is None else calls
    assert_same(stream(build(n, **params), x, universe), stream(make(N_alloc=n, **params), x, universe))
    assert len(seen) == want
    seen.clear()
    assert_same(evaluated(name, build, x, universe, params), evaluated(name, make, x, universe, params))
    assert len(seen) == want


def evaluated(name, build, x, universe, params):
    """The rows the evaluator gives for `name` over the feature "close", its
    instances made by `build(N_alloc=..., **params)`, its parameters
    `params` ints by name (a window first) or literals given as (kind, value)."""
    kit = evaluator_kit()
    from tallowmere.simulator_engine import formula_runner as fr

    schema = [{"name": k, "type": v[0] if isinstance(v, tuple) else "int"} for k, v in params.items()]
    literals = [kit.lit(*v) if isinstance(v, tuple) else kit.lit("int", v) for v in params.values()]
    reg = kit.TestRegistry([kit.Entry(name, "rotation", lambda **p: build(N_alloc=x.shape[1], **p), schema,
                                     stateful=True)])
    ctx = fr.EvaluationContext((x,), {"close": 0}, universe=universe, registry=reg)
    out, _ = fr.evaluate(kit.rot(name, kit.feat("close"), *literals), ctx, None)
    return out
