"""Whole-matrix references of the limit rotations.

Each function takes the operator instance (for its parameters) and
``data``, a (T, N) matrix of one series per instrument slot (the two-input
operators also a second matrix: ``buckets`` for the bucket lag blends,
``data_b`` for the dependent limits), and returns the (T, N) float64
matrix that a fresh instance called once per row would produce.
``universe`` (optional, (T, N)) blanks the slots outside the day's universe
as the call contract does; a slot is inside where the value is finite and
non-zero. Infinite inputs count as missing, as the call contract makes them.

The limit rotations carry state from row to row, so the references step
through the rows, each row one vector operation over all instruments in the
operators' own order of arithmetic (the exponential bucket weight takes the
C library's ``exp``, as they do), so they agree with the streaming operators
to the bit. A missing input gives NaN; the step still runs on it with 0 in
place of each missing value, so the state moves as for an input of 0 (a
missing first input starts the instrument at 0). The dead band alone leaves
an instrument's state as it was on a missing input.
"""

from __future__ import annotations

import math

import numpy as np

from ._series import as_series, finish

__all__ = [
    "longitudinal_limit_batch_reference",
    "longitudinal_limit_change_batch_reference",
    "longitudinal_limit_target_batch_reference",
    "longitudinal_limit_change_target_batch_reference",
    "longitudinal_rate_limited_batch_reference",
    "longitudinal_rate_limited_target_batch_reference",
    "longitudinal_limit_change_sign_absolute_batch_reference",
    "longitudinal_lag_blend_batch_reference",
    "longitudinal_bucket_linear_lag_blend_batch_reference",
    "longitudinal_bucket_exp_lag_blend_batch_reference",
    "longitudinal_limit_dependent_batch_reference",
    "longitudinal_limit_dependent_change_batch_reference",
    "longitudinal_limit_dependent_target_batch_reference",
    "longitudinal_limit_dependent_change_target_batch_reference",
    "longitudinal_rate_limited_dependent_batch_reference",
    "longitudinal_rate_limited_dependent_target_batch_reference",
]


class _Slots:
    """The four per-instrument state arrays of a fresh limit operator."""

    def __init__(self, n):
        self.prev_output = np.full(n, np.nan)
        self.prev_input = np.full(n, np.nan)
        self.prev_aux = np.full(n, np.nan)
        self.init = np.zeros(n, dtype=bool)

    def store(self, output, value, aux=None):
        """Every row moves the state, a missing value standing as 0."""
        self.prev_output = output
        self.prev_input = value
        if aux is not None:
            self.prev_aux = aux
        self.init = np.ones_like(self.init)


def _second(name, other, x):
    if other is None:
        raise ValueError(f"{name}: the second input (a (T, N) matrix) is required")
    b = as_series(other, "the second input")
    if b.shape != x.shape:
        raise ValueError(f"{name}: the second input must have shape {x.shape}; got {b.shape}")
    return b


def _rows(step, x, b=None):
    """Steps `step(slots, v, r, present)` over the rows, with 0 in place of each
    missing value; returns the outputs, NaN where an input is missing."""
    T, N = x.shape
    slots, out = _Slots(N), np.empty((T, N))
    with np.errstate(all="ignore"):
        for t in range(T):
            v = x[t]
            r = None if b is None else b[t]
            present = ~np.isnan(v) if r is None else ~(np.isnan(v) | np.isnan(r))
            y = step(slots, _zero(v), None if r is None else _zero(r), present)
            out[t] = np.where(present, y, np.nan)
    return out


def _zero(a):
    return np.where(np.isnan(a), 0.0, a)


# ------------------------------------------------------------ band limits and dead band

def _band(op, data, universe, target, step_out):
    x = as_series(data)
    L = float(op._limit)

    def step(s, v, _, present):
        r = _zero(s.prev_input if target else s.prev_output)
        nz = r != 0.0
        rel = (v - r) / np.where(nz, r, 1.0)
        inside = np.where(nz, ~np.isnan(rel) & (np.abs(rel) <= L), (v != 0.0) & (L == math.inf))
        outward = np.where(nz, rel > 0.0, v > 0.0)
        moved = np.where(outward, r * (1.0 + L), r * (1.0 - L)) if step_out else v
        y = np.where(s.init, np.where(inside, r, moved), v)
        s.store(y, v)
        return y
    return finish(_rows(step, x), universe)


def longitudinal_limit_batch_reference(op, data, universe=None):
    return _band(op, data, universe, target=False, step_out=False)


def longitudinal_limit_change_batch_reference(op, data, universe=None):
    return _band(op, data, universe, target=False, step_out=True)


def longitudinal_limit_target_batch_reference(op, data, universe=None):
    return _band(op, data, universe, target=True, step_out=False)


def longitudinal_limit_change_target_batch_reference(op, data, universe=None):
    return _band(op, data, universe, target=True, step_out=True)


def longitudinal_limit_change_sign_absolute_batch_reference(op, data, universe=None):
    x = as_series(data)
    L = float(op._limit)

    def step(s, v, _, present):
        p = s.prev_output
        held = np.where(~np.isnan(p), np.where(np.abs(v - p) <= L, p, v), np.where(np.abs(v) <= L, np.nan, v))
        y = np.where(s.init, held, v)
        s.prev_output = np.where(present, y, p)
        s.init = s.init | present
        return y
    return finish(_rows(step, x), universe)


# ------------------------------------------------------------ rate limits

def _rate(op, data, universe, target):
    x = as_series(data)
    B, K = float(op._bound), float(op._change)
    unbounded = B == math.inf or math.isnan(B)

    def step(s, v, _, present):
        r = _zero(s.prev_input if target else s.prev_output)
        nz = r != 0.0
        q = (v - r) / np.where(nz, r, 1.0)
        scaled_up, scaled_down = r * (1.0 + K), r * (1.0 - K)
        limited = np.where(nz, ~np.isnan(q) & (np.abs(q) > B), (v != 0.0) & (not unbounded))
        rising = np.where(nz, q > 0.0, v > 0.0)
        y = np.where(s.init, np.where(limited, np.where(rising, scaled_up, scaled_down), v), v)
        s.store(y, v)
        return y
    return finish(_rows(step, x), universe)


def longitudinal_rate_limited_batch_reference(op, data, universe=None):
    return _rate(op, data, universe, target=False)


def longitudinal_rate_limited_target_batch_reference(op, data, universe=None):
    return _rate(op, data, universe, target=True)


# ------------------------------------------------------------ lag blends

def longitudinal_lag_blend_batch_reference(op, data, universe=None):
    x = as_series(data)
    a = float(op._factor)

    def step(s, v, _, present):
        y = np.where(s.init, (1.0 - a) * s.prev_input + a * v, np.nan)
        s.store(s.prev_output, v)
        return y
    return finish(_rows(step, x), universe)


# The C library's exponential, element by element (an overflow is +inf, as
# in C): numpy's own may differ in the last place, which the blend's
# cancellation can magnify.
def _exp_one(v):
    try:
        return math.exp(v)
    except OverflowError:
        return math.inf


_c_exp = np.frompyfunc(_exp_one, 1, 1)


def _exp(a):
    return np.asarray(_c_exp(a), dtype=np.float64)


def _bucket_weight(k, a, m, c, count, exponential):
    if count < 2:
        return np.full_like(k, a)
    steps = float(count - 1)
    if not exponential:
        return a + (m - a) * k / steps
    if c <= 0.0 or 1.0 - 1.0 / c == 0.0:
        return np.full_like(k, a)
    e = _exp(-(math.log(c) / steps) * k)
    return m + (a - m) * (1.0 - (1.0 - e) / (1.0 - 1.0 / c))


def _bucket(op, data, buckets, universe, exponential):
    x = as_series(data)
    b = _second(op._name, buckets, x)
    a, m, count = float(op._factor), float(op._factor_min), int(op._bucket_count)
    c = float(op._scaling_factor) if exponential else 1.0
    T, N = x.shape
    slots, out = _Slots(N), np.empty((T, N))
    with np.errstate(all="ignore"):
        for t in range(T):
            v, k = x[t], b[t]
            present = ~np.isnan(v)
            w = _bucket_weight(k, a, m, c, count, exponential)
            blended = np.where(k < 1.0, v, (1.0 - w) * slots.prev_input + w * v)
            y = np.where(slots.init & ~np.isnan(k), blended, np.nan)
            out[t] = np.where(present, y, np.nan)
            slots.store(slots.prev_output, _zero(v))
    return finish(out, universe)


def longitudinal_bucket_linear_lag_blend_batch_reference(op, data, buckets=None, universe=None):
    return _bucket(op, data, buckets, universe, exponential=False)


def longitudinal_bucket_exp_lag_blend_batch_reference(op, data, buckets=None, universe=None):
    return _bucket(op, data, buckets, universe, exponential=True)


# ------------------------------------------------------------ dependent limits

def _reference_move(r, p):
    nz = p != 0.0
    return np.where(nz, (r - p) / np.where(nz, p, 1.0), np.where(r > 0.0, np.inf, np.where(r < 0.0, -np.inf, np.nan)))


def _dependent(op, data, data_b, universe, scale, hold):
    x = as_series(data)
    b = _second(op._name, data_b, x)
    L = float(op._limit)

    def step(s, v, r, present):
        g = _zero(s.prev_output if hold else s.prev_input)
        mv = _reference_move(r, _zero(s.prev_aux))
        beyond = np.where(mv > 0.0, g * (1.0 + L), g * (1.0 - L)) if scale else v
        y = np.where(s.init, np.where(np.abs(mv) <= L, g, beyond), v)
        s.store(y, v, r)
        return y
    return finish(_rows(step, x, b), universe)


def longitudinal_limit_dependent_batch_reference(op, data, data_b=None, universe=None):
    return _dependent(op, data, data_b, universe, scale=False, hold=True)


def longitudinal_limit_dependent_change_batch_reference(op, data, data_b=None, universe=None):
    return _dependent(op, data, data_b, universe, scale=True, hold=True)


def longitudinal_limit_dependent_target_batch_reference(op, data, data_b=None, universe=None):
    return _dependent(op, data, data_b, universe, scale=False, hold=False)


def longitudinal_limit_dependent_change_target_batch_reference(op, data, data_b=None, universe=None):
    return _dependent(op, data, data_b, universe, scale=True, hold=False)


def _rate_dependent(op, data, data_b, universe, target):
    x = as_series(data)
    b = _second(op._name, data_b, x)
    B, K = float(op._bound), float(op._change)
    unbounded = B == math.inf or math.isnan(B)

    def step(s, v, r, present):
        base = _zero(s.prev_input if target else s.prev_output)
        p = _zero(s.prev_aux)
        nz = p != 0.0
        q = (r - p) / np.where(nz, p, 1.0)
        limited = np.where(nz, np.abs(q) > B, (r != 0.0) & (not unbounded))
        rising = np.where(nz, q > 0.0, r > 0.0)
        scaled = np.where(rising, base * (1.0 + K), base * (1.0 - K))
        y = np.where(s.init, np.where(limited, scaled, v), v)
        s.store(y, v, r)
        return y
    return finish(_rows(step, x, b), universe)


def longitudinal_rate_limited_dependent_batch_reference(op, data, data_b=None, universe=None):
    return _rate_dependent(op, data, data_b, universe, target=False)


def longitudinal_rate_limited_dependent_target_batch_reference(op, data, data_b=None, universe=None):
    return _rate_dependent(op, data, data_b, universe, target=True)
