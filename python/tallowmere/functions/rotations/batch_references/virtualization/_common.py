"""What the virtualization references share: the inputs as the call
contract hands them over, pairwise window correlations, and the slots,
child rotations and mapping back of the virtualization base."""

from __future__ import annotations

import numpy as np

__all__ = ["Inputs", "window_correlations", "correlation_rows", "assemble"]


class Inputs:
    """The inputs of T rows: infinities enter as NaN; `outside` marks the
    slots outside the universe (finite and non-zero is inside), `valid` the
    slots that no mask flags, `history` the space input as its rolling
    history stores it (NaN outside the universe and where it is missing)."""

    def __init__(self, space, values, universe=None):
        self.space = np.array(space, dtype=np.float64, copy=True)
        self.values = np.array(values, dtype=np.float64, copy=True)
        if self.space.ndim != 2 or self.space.shape != self.values.shape:
            raise ValueError(f"space and values must be (T, N) matrices of one shape; got "
                             f"{self.space.shape} and {self.values.shape}")
        for x in (self.space, self.values):
            x[np.isinf(x)] = np.nan
        self.T, self.N = self.space.shape
        if universe is None:
            self.outside = np.zeros(self.space.shape, dtype=bool)
        else:
            u = np.asarray(universe, dtype=np.float64)
            # No broadcasting: a row or vector would be read as every row's
            # universe for the valid columns but blank whole rows at the end.
            if u.shape != self.space.shape:
                raise ValueError(f"universe must have shape {self.space.shape}; got {u.shape}")
            self.outside = ~(np.isfinite(u) & (u != 0))
        self.valid = ~self.outside & ~np.isnan(self.space) & ~np.isnan(self.values)
        self.history = np.where(self.outside | np.isnan(self.space), np.nan, self.space)


def window_correlations(window):
    """(n, n) Pearson correlations of the columns of a (W, n) window, each pair
    over the rows where both are finite: xc = x - mean(x), yc likewise, then
    sum(xc * yc) / sqrt(sum(xc * xc) * sum(yc * yc)); NaN with fewer than two
    such rows, a constant series, and on the diagonal. Whether each column
    has a gap is returned beside."""
    finite = np.isfinite(window)
    n = window.shape[1]
    corr = np.full((n, n), np.nan)
    with np.errstate(invalid="ignore", divide="ignore"):
        for i in range(n):
            for j in range(n):
                both = finite[:, i] & finite[:, j]
                if i == j or both.sum() < 2:
                    continue
                xc = window[both, i] - np.mean(window[both, i])
                yc = window[both, j] - np.mean(window[both, j])
                denom = np.sqrt(np.sum(xc * xc) * np.sum(yc * yc))
                if denom != 0.0:
                    corr[i, j] = np.sum(xc * yc) / denom
    return corr, ~finite.all(axis=0)


def correlation_rows(op, inputs, select):
    """Per row, the structures of a correlation-driven operator, and whether
    the row runs the child rotations (from the row that fills the history
    on). `select(t, valid, corr, gaps, held)` builds row t's [(key, legs,
    value)] from its valid columns, their window correlations, which of them
    have gaps, and the keys of the row before."""
    W = op.corr_window
    rows, called, held = [], np.zeros(inputs.T, dtype=bool), set()
    for t in range(inputs.T):
        if t + 1 < W:
            rows.append([])
            continue
        called[t] = True
        valid = np.flatnonzero(inputs.valid[t])
        corr, gaps = window_correlations(inputs.history[t + 1 - W:t + 1][:, valid])
        row = select(t, valid, corr, gaps, held)
        held = {key for key, _, _ in row}
        rows.append(row)
    return rows, called


def assemble(op, inputs, rows, called, child=None):
    """The operator's (T, N) outputs from its structures: `rows[t]` lists row
    t's (key, legs, value) in the order the hook returns them, `called[t]`
    says whether the child rotations run at row t. Keys keep their slot from
    row to row; new keys take the lowest free slot; of two structures with
    one key the first counts."""
    T, N = inputs.T, inputs.N
    S = op.max_structures
    held = {}
    placed = []        # per row: [(slot, legs)]
    segments = []      # one per slot occupancy: (slot, [(row, value)])
    current = {}       # slot -> segment number
    for t in range(T):
        row, seen = [], {}
        for key, legs, value in rows[t]:
            if tuple(key) not in seen:
                seen[tuple(key)] = (legs, value)
        kept = {k: held[k] for k in seen if k in held}
        free = sorted(set(range(S)) - set(kept.values()))
        held = {}
        for k in seen:
            held[k] = kept[k] if k in kept else free.pop(0)
            if k not in kept:
                current[held[k]] = len(segments)
                segments.append((held[k], []))
        for slot in set(current) - set(held.values()):
            del current[slot]
        for k, (legs, value) in seen.items():
            slot = held[k]
            row.append((slot, legs))
            if called[t]:
                segments[current[slot]][1].append((t, value))
        placed.append(row)
    calls = np.flatnonzero(called)
    result = np.full((T, S), np.nan)
    for slot, entries in segments:
        if not entries:
            continue
        column = np.full(T, np.nan)
        inside = np.zeros(T)
        for t, value in entries:
            column[t] = value
            inside[t] = 1.0
        if child is None:
            y = column[calls]
        else:
            y = np.asarray(child(column[calls][:, None], inside[calls][:, None]), dtype=np.float64)[:, 0]
        mine = inside[calls] == 1.0
        result[calls[mine], slot] = y[mine]
    out = np.full((T, N), np.nan)
    for t in range(T):
        if not called[t] or not placed[t]:
            continue
        cols = np.asarray([c for _, legs in placed[t] for c, _ in legs], dtype=np.intp)
        weights = np.asarray([w for _, legs in placed[t] for _, w in legs], dtype=np.float64)
        y = np.asarray([result[t, slot] for slot, legs in placed[t] for _ in legs])
        ok = np.isfinite(y) & np.isfinite(weights)
        total = np.bincount(cols[ok], weights=weights[ok] * y[ok], minlength=N)
        count = np.bincount(cols[ok], minlength=N)
        np.divide(total, count, out=out[t], where=count > 0)
    out[inputs.outside] = np.nan
    out[~np.isfinite(out)] = np.nan
    return out
