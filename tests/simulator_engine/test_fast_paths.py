"""The evaluator's whole-matrix shortcuts: matrix helpers, leaf, simple rank
and longitudinal paths, checked against plain numpy formulas."""

from __future__ import annotations

import os
import subprocess
import sys
import types

import numpy as np
import pytest

from tallowmere.simulator_engine import formula_runner as fr
from tallowmere.simulator_engine._types import EvaluationError



class Ctx:
    """The context fields the shortcuts read and write."""

    def __init__(self, features, names=None, universe=None, registry=None, **extra):
        self.features = list(features)
        self.feature_index = {n: i for i, n in enumerate(names or [f"f{i}" for i in range(len(self.features))])}
        self.universe = universe
        self.registry = registry
        self.useful_signals = {}
        self.transform_pipeline = []
        self.metaparameters = {}
        self.registers = None
        for k, v in extra.items():
            setattr(self, k, v)


def leaf(name="f0", kind="feature"):
    return {"type": kind, "node": name}


def lit(value, kind="int"):
    return {"type": kind, "node": value}


def rot(name, *children):
    return {"type": "rotation", "node": name, "children": list(children)}


def panel(seed, T=200, N=12, inf=True):
    rng = np.random.default_rng(seed)
    x = rng.normal(10.0, 3.0, size=(T, N))
    x[rng.random((T, N)) < 0.05] = np.nan
    if inf:
        x[rng.random((T, N)) < 0.005] = np.inf
        x[rng.random((T, N)) < 0.005] = -np.inf
    x[:, 0] = np.nan
    x[40:80, 1] = 2.0            # constant stretch
    return x


def universe_for(x, seed=5):
    rng = np.random.default_rng(seed)
    u = np.ones_like(x)
    u[rng.random(x.shape) < 0.1] = 0.0
    u[rng.random(x.shape) < 0.03] = -0.0
    u[rng.random(x.shape) < 0.03] = np.nan
    u[rng.random(x.shape) < 0.03] = np.inf
    u[rng.random(x.shape) < 0.03] = 0.5
    return u


# ------------------------------------------------------------ matrix helpers

def test_roster_veil_rule_and_shapes():
    u = np.array([0.0, -0.0, np.nan, 1.0, 0.5, -2.0, np.inf, -np.inf])
    x = np.arange(1.0, 9.0)
    before = x.copy()
    got = fr._apply_roster_veil(x, u)
    np.testing.assert_array_equal(got, [np.nan, np.nan, np.nan, 4, 5, 6, 7, 8])
    np.testing.assert_array_equal(x, before)
    ones = np.ones(8)
    assert fr._apply_roster_veil(x, ones) is not x
    ints = np.arange(8, dtype=np.int32)
    assert fr._apply_roster_veil(ints, None) is ints
    assert fr._apply_roster_veil(ints, u).dtype == np.float64
    m = panel(1, T=6, N=8)
    um = np.tile(u, (6, 1))
    full = fr._apply_roster_veil(m, um)
    np.testing.assert_array_equal(full[3], fr._apply_roster_veil(m[3], um[3]))
    np.testing.assert_array_equal(fr._apply_roster_veil(data=m, universe=u), full)   # broadcasting
    np.testing.assert_array_equal(fr._apply_roster_veil(np.asfortranarray(m), um), full)
    with pytest.raises(ValueError):
        fr._apply_roster_veil(m, np.ones(3))
    with pytest.raises(TypeError):
        fr._apply_roster_veil(m)
    with pytest.raises(TypeError) as ei:
        fr._apply_roster_veil(m, u, **{"\udc80": 1})
    assert str(ei.value) == "_apply_roster_veil() got an unexpected keyword argument '\udc80'"


def test_feature_matrix_for_fast_path():
    x = panel(2, T=5, N=3)
    for src in [x.astype(np.float32), x.astype(np.int32) if False else np.arange(15, dtype=np.int32).reshape(5, 3)]:
        got = fr._feature_matrix_for_fast_path(leaf(), Ctx([src]))
        assert got.dtype == np.float64 and got.flags.c_contiguous
        np.testing.assert_array_equal(got, src.astype(np.float64))
    f = np.asfortranarray(x)
    got = fr._feature_matrix_for_fast_path(leaf(kind="aggregation"), Ctx([f]))
    assert got.flags.c_contiguous and got is not f
    assert fr._feature_matrix_for_fast_path(leaf(), Ctx([x])) is x
    u = universe_for(x)
    np.testing.assert_array_equal(fr._feature_matrix_for_fast_path(leaf(), Ctx([x], universe=u)),
                                  np.where((u == 0) | np.isnan(u), np.nan, x))
    with pytest.raises(EvaluationError, match=r"^Feature 'nope' not in context$"):
        fr._feature_matrix_for_fast_path(leaf("nope"), Ctx([x]))
    with pytest.raises(EvaluationError, match=r"^Graph node 'fast_path.feature' missing required key: node$"):
        fr._feature_matrix_for_fast_path({"type": "feature"}, Ctx([x]))


@pytest.mark.parametrize("children,expected", [
    ([], None),
    ([lit(2.0, "float"), lit(20)], 20),
    ([lit(5), lit(9)], 5),
    ([lit(20.0)], 20),
    ([lit("7")], 7),
    ([leaf(), lit("x", "string"), lit(True, "bool")], None),
    ([lit(3), {"no": "type"}], 3),        # children after the first int are not read
])
def test_get_int_window_child(children, expected):
    assert fr._get_int_window_child(children) == expected


def test_get_int_window_child_errors():
    with pytest.raises(EvaluationError, match=r"^Graph node 'window.c0' missing required key: type$"):
        fr._get_int_window_child([{"node": 3}])
    with pytest.raises(EvaluationError, match="'window.c1' missing required key: node"):
        fr._get_int_window_child([leaf(), {"type": "int"}])
    with pytest.raises(ValueError):
        fr._get_int_window_child([lit("abc")])
    with pytest.raises(TypeError):
        fr._get_int_window_child([lit(None)])


# ------------------------------------------------------------ leaf

@pytest.mark.parametrize("graph,states,nan_features,expected", [
    (leaf(), None, None, True),
    (leaf(kind="aggregation"), {}, set(), True),
    (leaf(), {"k": object()}, None, False),
    (leaf(), None, {"f0"}, False),
    (rot("longitudinal_mean", leaf(), lit(3)), None, None, False),
    (leaf("missing"), None, None, False),
])
def test_can_use_leaf_fast_path(graph, states, nan_features, expected):
    ctx = Ctx([np.zeros((3, 2))])
    assert fr._can_use_leaf_fast_path(graph, ctx, states, data_nan_features=nan_features) is expected
    with pytest.raises(TypeError):
        fr._can_use_leaf_fast_path(graph, ctx, states, nan_features)   # keyword-only


def test_can_use_leaf_fast_path_errors():
    with pytest.raises(EvaluationError, match="'root' missing required key: type"):
        fr._can_use_leaf_fast_path({"node": "f0"}, Ctx([np.zeros((1, 1))]), None)
    with pytest.raises(TypeError):
        fr._can_use_leaf_fast_path(leaf(), Ctx([np.zeros((1, 1))], ), None, bogus=1)


def test_evaluate_leaf_fast_weights_never_alias_the_features():
    x = panel(3, T=7, N=4)
    keep = x.copy()
    ctx = Ctx([x])
    w = fr._evaluate_leaf_fast(leaf(), ctx)
    np.testing.assert_array_equal(w, x)
    assert w.dtype == np.float64 and w.flags.c_contiguous and not np.shares_memory(w, x)
    assert ctx.registers.shape == (1, 4) and np.shares_memory(ctx.registers, w)
    np.testing.assert_array_equal(ctx.registers[0], w[-1])
    w[:] = 0.0
    np.testing.assert_array_equal(x, keep)
    u = universe_for(x)
    ctx = Ctx([x.astype(np.float32)], universe=u)
    w = fr._evaluate_leaf_fast(leaf(), ctx)
    np.testing.assert_array_equal(w, np.where((u == 0) | np.isnan(u), np.nan, x.astype(np.float32)))
    empty = Ctx([np.zeros((0, 5))])
    w = fr._evaluate_leaf_fast(leaf(), empty)
    assert w.shape == (0, 5) and empty.registers.tolist() == [[0.0] * 5]
    flat = Ctx([np.zeros(5)])
    flat.registers = "before"
    with pytest.raises(IndexError):
        fr._evaluate_leaf_fast(leaf(), flat)
    assert flat.registers == "before"


# ------------------------------------------------------------ simple rank

def rank_oracle(data, universe):
    """The whole-matrix rank as plain numpy: mergesort, scatter, scale."""
    masked = data.copy() if universe is None else np.where((universe == 0) | np.isnan(universe), np.nan, data)
    valid = ~np.isnan(masked)
    counts = valid.sum(axis=1)
    filled = np.where(valid, masked, np.inf)
    order = np.argsort(filled, axis=1, kind="mergesort")
    s = np.take_along_axis(filled, order, axis=1)
    fin = np.isfinite(s)
    if ((s[:, 1:] == s[:, :-1]) & fin[:, 1:] & fin[:, :-1]).any():
        return None
    T, N = masked.shape
    result = np.empty((T, N))
    result[np.arange(T)[:, None], order] = np.broadcast_to(np.arange(N, dtype=np.float64), (T, N))
    result[~valid] = np.nan
    many = counts > 1
    result[many] /= (counts[many] - 1)[:, None]
    one = counts == 1
    result[one] = np.where(valid[one], 0.5, np.nan)
    result[counts == 0] = np.nan
    return result


RANK = rot("latitudinal_rank", leaf())


@pytest.mark.parametrize("with_universe", [False, True])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_rank_matches_numpy(seed, with_universe):
    x = panel(seed, T=150, N=40, inf=False)
    u = universe_for(x, seed) if with_universe else None
    ctx = Ctx([x], universe=u)
    got = fr._evaluate_simple_rank_fast(RANK, ctx)
    np.testing.assert_array_equal(got, rank_oracle(x, u))
    assert got.flags.c_contiguous and ctx.registers is None


@pytest.mark.parametrize("row,expected", [
    ([3.0, np.nan, 1.0, 2.0], [1.0, np.nan, 0.0, 0.5]),
    ([np.nan, 7.0, np.nan], [np.nan, 0.5, np.nan]),
    ([np.nan, np.nan], [np.nan, np.nan]),
    ([np.inf, 1.0, np.nan, -np.inf], [np.nan, 0.5, np.nan, np.nan]),    # infinities are missing
    ([np.inf, np.inf, np.nan, 0.0, 2.0], [np.nan, np.nan, np.nan, 0.0, 1.0]),
])
def test_rank_rows(row, expected):
    got = fr._evaluate_simple_rank_fast(RANK, Ctx([np.array([row])]))
    np.testing.assert_array_equal(got[0], expected)


@pytest.mark.parametrize("tie", [[1.0, 1.0], [0.0, -0.0]])
def test_rank_declines_on_any_tie(tie):
    x = np.array([[1.0, 2.0, 3.0], [tie[0], 5.0, tie[1]], [7.0, 8.0, 9.0]])
    assert fr._evaluate_simple_rank_fast(RANK, Ctx([x])) is None


class RowLoopRank:
    """The store, but with an implementation of its own for latitudinal_rank,
    so that the graph stays in the row loop."""

    def __init__(self, store):
        self._store = store

    def __getattr__(self, name):
        return getattr(self._store, name)

    def has_factory(self, name):
        return name == "latitudinal_rank"


@pytest.mark.parametrize("seed", range(6))
def test_rank_shortcut_gives_the_row_loops_weights(seed):
    """Infinite features and -0.0 included: the operator reads infinities as missing."""
    from tallowmere.operator_vault import build_default_store

    store = build_default_store()
    rng = np.random.default_rng(seed)
    T, N = 30, 9
    x = rng.permutation(4 * T * N)[:T * N].reshape(T, N) - 2.0 * T * N
    x[rng.random(x.shape) < 0.15] = np.nan
    x[rng.random(x.shape) < 0.1] = np.inf
    x[rng.random(x.shape) < 0.1] = -np.inf
    x[0, :2] = [np.inf, np.inf]
    x[1, 3] = -0.0
    u = rng.choice([1.0, 0.5, -1.0, 0.0, -0.0, np.nan], size=x.shape) if seed % 2 else None
    graph = rot("latitudinal_rank", leaf("close"))

    def weights(registry):
        ctx = fr.EvaluationContext([x], {"close": 0}, universe=u, registry=registry)
        assert fr._can_use_simple_rank_fast_path(graph, ctx, None) is (registry is store)
        return np.asarray(fr.evaluate(graph, ctx)[0])

    fast = fr._evaluate_simple_rank_fast(graph, fr.EvaluationContext([x], {"close": 0}, universe=u))
    assert fast is not None
    np.testing.assert_array_equal(weights(store), weights(RowLoopRank(store)))


def test_rank_shapes_and_missing_feature():
    assert fr._evaluate_simple_rank_fast(RANK, Ctx([np.zeros((0, 3))])).shape == (0, 3)
    np.testing.assert_array_equal(fr._evaluate_simple_rank_fast(RANK, Ctx([np.array([[1.0], [np.nan]])]))[:, 0],
                                  [0.5, np.nan])
    with pytest.raises(EvaluationError, match=r"^Feature 'f9' not in context$"):
        fr._evaluate_simple_rank_fast(rot("latitudinal_rank", leaf("f9")), Ctx([np.zeros((2, 2))]))


class Registry:
    def __init__(self, has=True, factory=False, entry=None, entry_error=None):
        self._has, self._factory, self._entry, self._entry_error = has, factory, entry, entry_error
        self.calls = []

    def has(self, name):
        self.calls.append(("has", name))
        return self._has

    def has_factory(self, name):
        self.calls.append(("has_factory", name))
        if isinstance(self._factory, Exception):
            raise self._factory
        return self._factory

    def get_entry(self, name):
        self.calls.append(("get_entry", name))
        if self._entry_error:
            raise self._entry_error
        return self._entry if self._entry is not None else types.SimpleNamespace(module_path="", class_name="")


@pytest.mark.parametrize("graph,ctx_kw,states,expected", [
    (RANK, {}, None, True),
    (RANK, {"registry": Registry()}, {}, True),
    (RANK, {"registry": Registry(factory=True)}, None, False),
    (RANK, {}, {"x": 1}, False),
    (RANK, {"useful_signals": {"s": 1}}, None, False),
    (RANK, {"transform_pipeline": [1]}, None, False),
    (RANK, {"metaparameters": {"m": 1}}, None, False),
    (rot("latitudinal_rank", leaf(), lit(3)), {}, None, False),
    (rot("latitudinal_rank", rot("longitudinal_mean", leaf(), lit(3))), {}, None, False),
    (rot("latitudinal_rank", lit(3)), {}, None, False),
    (rot("latitudinal_rank", leaf(kind="aggregation")), {}, None, True),
    (rot("latitudinal_rank", leaf("absent")), {}, None, True),       # checked by the evaluation
    (leaf(), {}, None, False),
])
def test_can_use_simple_rank(graph, ctx_kw, states, expected):
    ctx = Ctx([np.zeros((2, 2))], **ctx_kw)
    assert fr._can_use_simple_rank_fast_path(graph, ctx, states) is expected
    if ctx.registry is not None and expected:
        assert ctx.registry.calls == [("has_factory", "latitudinal_rank")]


def test_can_use_simple_rank_errors_propagate():
    with pytest.raises(RuntimeError, match="down"):
        fr._can_use_simple_rank_fast_path(RANK, Ctx([np.zeros((1, 1))], registry=Registry(factory=RuntimeError("down"))), None)
    with pytest.raises(EvaluationError, match="'root.c0' missing required key: type"):
        fr._can_use_simple_rank_fast_path(rot("latitudinal_rank", {"node": "f0"}), Ctx([np.zeros((1, 1))]), None)
    assert fr._can_use_simple_rank_fast_path(RANK, Ctx([np.zeros((1, 1))]), None, data_nan_features={"f0"}) is False


# ------------------------------------------------------------ rolling kernel

def rolling_oracle(data, window, name):
    """The strict-window statistics as plain numpy in long double."""
    x = np.asarray(data, dtype=np.float64)
    T, N = x.shape
    out = np.full((T, N), np.nan)
    if T < window:
        return out
    ld = np.longdouble
    valid = ~np.isnan(x)
    safe = np.where(valid, x, 0.0).astype(ld)
    csum = np.zeros((T + 1, N), dtype=ld)
    csum[1:] = np.cumsum(safe, axis=0, dtype=ld)
    bad = np.zeros((T + 1, N), dtype=np.int64)
    bad[1:] = np.cumsum(~valid, axis=0)
    wsum = csum[window:] - csum[:-window]
    comp = valid[window - 1:] & ((bad[window:] - bad[:-window]) == 0)
    tail = out[window - 1:]
    mean = wsum / window
    if name == "longitudinal_mean":
        tail[comp] = mean[comp].astype(np.float64)
        return out
    csq = np.zeros((T + 1, N), dtype=ld)
    csq[1:] = np.cumsum(safe * safe, axis=0, dtype=ld)
    var = np.maximum(ld(0), (csq[window:] - csq[:-window]) / window - mean * mean)
    sd = np.sqrt(var)
    if name == "longitudinal_std":
        tail[comp] = sd[comp].astype(np.float64)
        return out
    z = np.zeros_like(sd)
    nz = comp & (sd != 0)
    with np.errstate(all="ignore"):
        z[nz] = (x[window - 1:].astype(ld)[nz] - mean[nz]) / sd[nz]
    tail[comp] = z[comp].astype(np.float64)
    return out


NAMES = ["longitudinal_mean", "longitudinal_std", "longitudinal_zscore"]


@pytest.mark.parametrize("name", NAMES + ["longitudinal_sum"])
@pytest.mark.parametrize("window", [1, 3, 20, 199, 200, 201])
def test_rolling_kernel_matches_long_double_numpy(name, window):
    x = panel(11, T=200, N=10)
    x[120, 2] = 1e300
    with np.errstate(all="ignore"):
        want = rolling_oracle(x, window, name)
    got = fr._rolling_longitudinal_fast(x, window, name)
    np.testing.assert_array_equal(got, want)
    assert got.dtype == np.float64 and got.flags.c_contiguous


def _odd_address(a):
    buf = np.zeros(a.nbytes + 1, np.uint8)
    out = buf[1:].view(a.dtype).reshape(a.shape)
    out[...] = a
    return out


def _frozen(a):
    a = a.copy()
    a.setflags(write=False)
    return a


LAYOUTS = {
    "float32": lambda x: x.astype(np.float32),
    "int32": lambda x: np.nan_to_num(100 * x, posinf=7, neginf=-7).astype(np.int32),
    "fortran": np.asfortranarray,
    "strided": lambda x: np.repeat(x, 2, axis=1)[:, ::2],
    "reversed": lambda x: x[::-1],
    "big_endian": lambda x: x.astype(">f8"),
    "unaligned": _odd_address,
    "read_only": _frozen,
}


@pytest.mark.parametrize("layout", sorted(LAYOUTS))
def test_rolling_kernel_and_longitudinal_path_read_any_layout_by_value(layout):
    """The kernel and the whole longitudinal lane see the matrix's values,
    whatever its element type, order, strides, byte order or alignment."""
    x = LAYOUTS[layout](panel(13, T=60, N=5))
    as_f64 = np.array(x, dtype=np.float64)
    for name in NAMES:
        with np.errstate(all="ignore"):
            want = rolling_oracle(as_f64, 4, name)
        np.testing.assert_array_equal(fr._rolling_longitudinal_fast(x, 4, name), want)
    T = T_OK
    big = LAYOUTS[layout](panel(14, T=T, N=3))
    u = universe_for(np.zeros((T, 3)))
    u_layout = LAYOUTS[layout](u) if layout in ("fortran", "big_endian", "unaligned", "read_only") else u
    graph = rot("longitudinal_zscore", rot("longitudinal_std", leaf("close"), lit(3)), lit(6))
    ctx = fr.EvaluationContext([big], {"close": 0}, universe=u_layout, registry=Registry(entry=types.SimpleNamespace()))
    assert fr._can_use_longitudinal_fast_path(graph, ctx, None, T)
    weights, states = fr.evaluate(graph, ctx)
    blanked = np.where((u == 0) | np.isnan(u), np.nan, np.array(big, dtype=np.float64))
    with np.errstate(all="ignore"):
        want = rolling_oracle(rolling_oracle(blanked, 3, "longitudinal_std"), 6, "longitudinal_zscore")
    np.testing.assert_array_equal(np.asarray(weights), want)
    assert states == {}


def test_rolling_kernel_examples_and_errors():
    col = np.array([[1.0], [2.0], [3.0]])
    mean, std, z = (fr._rolling_longitudinal_fast(col, 3, n)[:, 0] for n in NAMES)
    np.testing.assert_array_equal(mean[:2], [np.nan, np.nan])
    assert mean[2] == 2.0 and std[2] == np.float64(np.sqrt(np.longdouble(2) / 3)) and abs(z[2] - 1.2247449) < 1e-7
    const = np.full((5, 1), 4.0)
    assert fr._rolling_longitudinal_fast(const, 3, "longitudinal_std")[4, 0] == 0.0
    assert fr._rolling_longitudinal_fast(const, 3, "longitudinal_zscore")[4, 0] == 0.0
    assert fr._rolling_longitudinal_fast(data=np.zeros((0, 3)), window=2, name="x").shape == (0, 3)
    inf = np.array([[1.0], [np.inf], [2.0], [3.0], [4.0]])
    np.testing.assert_array_equal(fr._rolling_longitudinal_fast(inf, 2, "longitudinal_mean")[:, 0],
                                  [np.nan, np.inf, np.inf, np.nan, np.nan])
    with pytest.raises(ValueError, match="window must be at least 1"):
        fr._rolling_longitudinal_fast(col, 0, "longitudinal_mean")
    with pytest.raises(ValueError):
        fr._rolling_longitudinal_fast(np.zeros(3), 2, "longitudinal_mean")
    with pytest.raises(TypeError):
        fr._rolling_longitudinal_fast(col, 2)


def test_rolling_kernel_threads_give_identical_bits():
    code = ("import numpy as np, hashlib;"
            "from tallowmere.simulator_engine import formula_runner as fr;"
            "rng=np.random.default_rng(4); x=rng.normal(size=(20000,96)); x[rng.random(x.shape)<.02]=np.nan;"
            "print(hashlib.sha256(b''.join(fr._rolling_longitudinal_fast(x,25,n).tobytes() for n in "
            "['longitudinal_mean','longitudinal_std','longitudinal_zscore'])).hexdigest())")
    # The package the tests imported (installed or source tree), not a guess.
    import tallowmere

    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(tallowmere.__file__))))
    digests = set()
    for threads in ["1", "4"]:
        env["TALLOWMERE_FAST_PATH_THREADS"] = threads
        digests.add(subprocess.run([sys.executable, "-c", code], env=env, check=True,
                                   capture_output=True, text=True).stdout.strip())
    assert len(digests) == 1


# Each limit a little above what the process holds, in a forked child: the
# block pool's threads allocated their sums themselves, and one whose
# allocation failed (or whose exception needed memory) aborted the process.
_ROLLING_UNDER_A_MEMORY_LIMIT = """
import os, resource
import numpy as np
from tallowmere.simulator_engine import formula_runner as fr
x = np.ones((64, 1 << 16))
codes = []
for step in range(64):
    pid = os.fork()
    if pid == 0:
        with open("/proc/self/status") as f:
            vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (vm + x.nbytes + step * (256 << 10), resource.RLIM_INFINITY))
        try:
            fr._rolling_longitudinal_fast(x, 5, "longitudinal_zscore")
            os._exit(0)
        except MemoryError:
            os._exit(3)
    _, status = os.waitpid(pid, 0)
    codes.append(os.WEXITSTATUS(status) if os.WIFEXITED(status) else -os.WTERMSIG(status))
print(sorted(set(codes)))
"""


def test_the_rolling_kernels_threads_short_of_memory_raise_memory_error_not_abort():
    # The child caps its address space (RLIMIT_AS), which a sanitizer build cannot run under.
    import tallowmere

    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from host_probes import child_pythonpath

    env = child_pythonpath(dict(os.environ, TALLOWMERE_FAST_PATH_THREADS="8",
                                PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(tallowmere.__file__)))))
    done = subprocess.run([sys.executable, "-c", _ROLLING_UNDER_A_MEMORY_LIMIT], env=env, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["[0,", "3]"], done.stderr[-2000:]


# ------------------------------------------------------------ longitudinal eligibility and evaluation

T_OK = 100000


def long_ctx(registry="stub", **kw):
    return Ctx([np.zeros((4, 2))], registry=Registry() if registry == "stub" else registry, **kw)


MEAN = rot("longitudinal_mean", leaf(), lit(20))


@pytest.mark.parametrize("graph,expected", [
    (MEAN, True),
    (rot("longitudinal_mean", lit(20), leaf()), True),
    (rot("longitudinal_mean", leaf(), lit(20), lit(2.0, "float")), False),
    (rot("longitudinal_mean", leaf()), False),
    (rot("longitudinal_std", leaf(), lit("x", "string"), lit(True, "bool"), lit(20)), True),
    (rot("longitudinal_zscore", leaf(), lit(5), lit(9)), True),
    (rot("longitudinal_zscore", rot("longitudinal_mean", leaf(), lit(5)), lit(20)), True),
    (rot("longitudinal_zscore", rot("longitudinal_sum", leaf(), lit(5)), lit(20)), False),
    (rot("longitudinal_mean", leaf("absent"), lit(20)), False),
    (rot("longitudinal_mean", leaf(), lit(0)), False),          # windows the operators refuse
    (rot("longitudinal_mean", leaf(), lit(10081)), False),
    (rot("longitudinal_mean", leaf(), lit(10080)), True),
    (leaf(), True),
])
def test_can_use_longitudinal_graphs(graph, expected):
    assert fr._can_use_longitudinal_fast_path(graph, long_ctx(), None, T_OK) is expected


@pytest.mark.parametrize("T,states,nan_features,ctx_kw,expected", [
    (99999, None, None, {}, False),
    (100000, None, set(), {}, True),
    (100000, {}, None, {}, False),
    (100000, None, {"f0"}, {}, False),
    (100000, None, None, {"useful_signals": {"a": 1}}, False),
    (100000, None, None, {"transform_pipeline": [1]}, False),
    (100000, None, None, {"metaparameters": {"a": 1}}, False),
])
def test_can_use_longitudinal_inputs(T, states, nan_features, ctx_kw, expected):
    assert fr._can_use_longitudinal_fast_path(MEAN, long_ctx(**ctx_kw), states, T,
                                              data_nan_features=nan_features) is expected


@pytest.mark.parametrize("registry,expected", [
    (None, False),
    (Registry(has=False), False),
    (Registry(factory=True), False),
    (Registry(entry_error=KeyError("x")), False),
    (Registry(entry=types.SimpleNamespace()), True),
    (Registry(entry={"module_path": "a.b", "class_name": "C"}), True),    # mapping keys do not count
    (Registry(entry=types.SimpleNamespace(module_path="a.b", class_name="")), False),
    (Registry(entry=types.SimpleNamespace(class_name="C")), False),
    (Registry(entry=types.SimpleNamespace(factory=0)), False),
    (Registry(entry=types.SimpleNamespace(implementation="")), False),
    (Registry(entry=types.SimpleNamespace(factory=None, implementation=None)), True),
])
def test_registry_check(registry, expected):
    assert fr._registry_allows_stub_fast_path(registry, "longitudinal_mean") is expected
    assert fr._can_use_longitudinal_fast_path(MEAN, long_ctx(registry), None, T_OK) is expected


def test_longitudinal_check_errors():
    with pytest.raises(EvaluationError, match=r"^Graph node 'fast_path.child' missing required key: type$"):
        fr._can_use_longitudinal_fast_path(rot("longitudinal_mean", leaf(), leaf(), {"node": 1}),
                                           long_ctx(), None, T_OK)
    with pytest.raises(RuntimeError, match="down"):
        fr._can_use_longitudinal_fast_path(MEAN, long_ctx(Registry(factory=RuntimeError("down"))), None, T_OK)

    class Failing:    # an entry whose implementation metadata cannot be read is not a stub
        def __init__(self, attr):
            self.attr = attr

        def __getattr__(self, name):
            if name == self.attr:
                raise RuntimeError(f"{name} lookup failed")
            raise AttributeError(name)

    for attr in ["module_path", "class_name", "factory", "implementation"]:
        with pytest.raises(RuntimeError, match=f"^{attr} lookup failed$"):
            fr._registry_allows_stub_fast_path(Registry(entry=Failing(attr)), "longitudinal_mean")
    assert fr._registry_allows_stub_fast_path(Registry(entry=Failing("other")), "longitudinal_mean") is True
    deep = leaf()
    for _ in range(100000):
        deep = rot("longitudinal_mean", deep, lit(2))
    try:    # the depth cap surfaces as RecursionError, or in get_entry as a refusal
        assert fr._can_use_longitudinal_fast_path(deep, long_ctx(), None, T_OK) is False
    except RecursionError:
        pass
    with pytest.raises(RecursionError):
        fr._evaluate_longitudinal_fast(deep, long_ctx())


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_an_interrupt_in_a_registry_lookup_is_no_refusal(monkeypatch, exc):
    """A failing entry lookup refuses the shortcut; an interrupt or exit
    raised there ends the evaluation instead of being taken for a refusal."""
    with pytest.raises(exc):
        fr._registry_allows_stub_fast_path(Registry(entry_error=exc()), "longitudinal_mean")
    with pytest.raises(exc):
        fr._can_use_longitudinal_fast_path(MEAN, long_ctx(Registry(entry_error=exc())), None, T_OK)
    assert fr._registry_allows_stub_fast_path(Registry(entry_error=LookupError()), "longitudinal_mean") is False

    class Interrupting(types.ModuleType):
        def __getattr__(self, name):
            raise exc()

    # The rank shortcut reads the rank rotation class to compare an entry's factory with it.
    monkeypatch.setitem(sys.modules, "tallowmere.functions.rotations.latitudinal.rank", Interrupting("rank"))
    ctx = fr.EvaluationContext([np.array([[2.0, 1.0, 3.0]])], {"f0": 0},
                               registry=Registry(entry=types.SimpleNamespace(factory=object())))
    with pytest.raises(exc):
        fr._evaluate_simple_rank_fast(RANK, ctx)


def test_evaluate_longitudinal_chain():
    x = panel(21, T=300, N=7)
    u = universe_for(x)
    ctx = Ctx([x], universe=u)
    graph = rot("longitudinal_zscore", lit(20), rot("longitudinal_mean", lit("s", "string"), leaf(), lit(5), lit(9)))
    got = fr._evaluate_longitudinal_fast(graph, ctx)
    blanked = np.where((u == 0) | np.isnan(u), np.nan, x)
    with np.errstate(all="ignore"):
        want = rolling_oracle(rolling_oracle(blanked, 5, "longitudinal_mean"), 20, "longitudinal_zscore")
    np.testing.assert_array_equal(got, want)
    assert got.flags.c_contiguous and got.dtype == np.float64
    assert fr._evaluate_longitudinal_fast(leaf(), Ctx([x])) is x
    with pytest.raises(EvaluationError, match="'fast_path.eval.c0' missing required key: type"):
        fr._evaluate_longitudinal_fast(rot("longitudinal_mean", {"node": 3}, leaf()), ctx)
    with pytest.raises(EvaluationError, match="Feature 'zz' not in context"):
        fr._evaluate_longitudinal_fast_node(rot("longitudinal_mean", leaf("zz"), lit(3)), ctx)


def test_shortcuts_decline_leaves_of_another_shape():
    """A context that skipped shape validation: the row loop reports such leaves."""
    ctx = Ctx([np.zeros((12, 5)), np.zeros((12, 4)), np.zeros(12)], names=["close", "volume", "flat"],
              registry=Registry())
    for name in ["volume", "flat"]:
        assert fr._can_use_leaf_fast_path(leaf(name), ctx, None) is False
        assert fr._can_use_simple_rank_fast_path(rot("latitudinal_rank", leaf(name)), ctx, None) is False
        assert fr._can_use_longitudinal_fast_path(rot("longitudinal_mean", leaf(name), lit(3)), ctx, None, T_OK) is False
    assert fr._can_use_leaf_fast_path(leaf("close"), ctx, None) is True
    assert fr._can_use_longitudinal_fast_path(rot("longitudinal_mean", leaf("close"), lit(3)), ctx, None, T_OK) is True


def test_dispatch_through_evaluate():
    T, N = 100000, 3
    x = panel(31, T=T, N=N)
    u = universe_for(x)
    blanked = np.where((u == 0) | np.isnan(u), np.nan, x)
    graph = rot("longitudinal_zscore", rot("longitudinal_mean", leaf("close"), lit(4)), lit(7))
    ctx = fr.EvaluationContext([x], {"close": 0}, universe=u, registry=Registry(entry=types.SimpleNamespace()))
    weights, states = fr.evaluate(graph, ctx)
    with np.errstate(all="ignore"):
        want = rolling_oracle(rolling_oracle(blanked, 4, "longitudinal_mean"), 7, "longitudinal_zscore")
    np.testing.assert_array_equal(np.asarray(weights), want)
    assert states == {}
    small = fr.EvaluationContext([x[:50]], {"close": 0}, universe=u[:50])
    weights, states = fr.evaluate(rot("latitudinal_rank", leaf("close")), small)
    finite_or_nan = np.where(np.isinf(x[:50]), np.nan, x[:50])    # the rank reads infinities as missing
    np.testing.assert_array_equal(np.asarray(weights), rank_oracle(finite_or_nan, u[:50]))
    w, _ = fr.evaluate(leaf("close"), fr.EvaluationContext([x[:50]], {"close": 0}))
    assert not np.shares_memory(np.asarray(w), x)
