"""Groups of every row of a (T, N) matrix of group ids, vectorised over rows.

Members of one (row, id) pair are kept in slot order, and every sum runs
over them one value at a time in that order, as the operators add them, so
the references agree with the operators to the bit. Extremes and order
statistics come from a stable sort, so among equal values (0.0 and -0.0)
the lower slot is taken first, as in the operators.
"""

from __future__ import annotations

import numpy as np


def sequential_sums(table):
    """Row sums of a zero-padded table, from 0.0, one column at a time."""
    padded = np.concatenate([np.zeros((table.shape[0], 1)), table], axis=1)
    return np.cumsum(padded, axis=1)[:, -1]


class Groups:
    """The groups of each row of `g`: slots whose ids compare equal (0.0 and
    -0.0 alike); NaN ids, and negative ids when not `negative_is_group`, are
    no group.

    Members are listed row by row, group by group, in slot order: `t`, `s`
    (their row and slot) and `group` (their group's number, 0 to G - 1).
    """

    def __init__(self, g, *, negative_is_group):
        g = np.asarray(g, dtype=np.float64)
        self.shape = g.shape
        has = ~np.isnan(g)
        if not negative_is_group:
            has &= ~(g < 0)
        t, s = np.nonzero(has)
        key = g[t, s] + 0.0
        order = np.lexsort((s, key, t))
        self.t, self.s, key = t[order], s[order], key[order]
        first = np.ones(self.t.size, dtype=bool)
        first[1:] = (self.t[1:] != self.t[:-1]) | (key[1:] != key[:-1])
        self.group = np.cumsum(first) - 1
        self.G = int(first.sum())

    def member_values(self, x):
        return np.asarray(x, dtype=np.float64)[self.t, self.s]

    def table(self, v):
        """(G, width) table of each group's members' values that are not
        NaN, in slot order, NaN after them; and the count per group."""
        valid = ~np.isnan(v)
        gi = self.group[valid]
        count = np.bincount(gi, minlength=self.G)
        start = np.cumsum(count) - count
        width = max(int(count.max(initial=0)), 1)
        table = np.full((self.G, width), np.nan)
        table[gi, np.arange(gi.size) - start[gi]] = v[valid]
        return table, count

    def _cells(self):
        """(group, position) of every member in the layout of `tables`."""
        count = np.bincount(self.group, minlength=self.G)
        start = np.cumsum(count) - count
        return self.group, np.arange(self.group.size) - start[self.group], max(int(count.max(initial=0)), 1)

    def tables(self, *xs):
        """Each matrix as a (G, width) table: row k holds the values of group
        k's members in slot order (NaN where a member has none), NaN after
        them; a row kernel run on a table row sees exactly that group."""
        group, position, width = self._cells()
        out = []
        for x in xs:
            table = np.full((self.G, width), np.nan)
            table[group, position] = self.member_values(x)
            out.append(table)
        return out

    def untable(self, table):
        """The (T, N) matrix of a (G, width) table of member outputs laid out
        as `tables` lays out the inputs; slots in no group are NaN."""
        group, position, _ = self._cells()
        return self.scatter(np.asarray(table)[group, position])

    def scatter(self, member_out):
        out = np.full(self.shape, np.nan)
        out[self.t, self.s] = member_out
        return out

    def ranks(self, keys):
        """Per member: (p + 1) / m of its key among its group's m keys that
        are not NaN (ties in slot order), NaN for a NaN key."""
        valid = ~np.isnan(keys)
        idx = np.flatnonzero(valid)
        gi = self.group[idx]
        order = np.lexsort((keys[idx], gi))  # stable: equal keys keep slot order
        count = np.bincount(gi, minlength=self.G)
        start = np.cumsum(count) - count
        ranked = idx[order]
        gr = gi[order]
        out = np.full(keys.shape, np.nan)
        out[ranked] = (np.arange(ranked.size) - start[gr] + 1) / count[gr]
        return out


class Stats:
    """Statistics of each group's values that are not NaN."""

    def __init__(self, groups, x):
        self.v = groups.member_values(x)
        self.valid = ~np.isnan(self.v)
        self.table, self.count = groups.table(self.v)
        self.of = groups.group  # per member, its group
        self.zeroed = np.where(np.isnan(self.table), 0.0, self.table)
        self.sum = sequential_sums(self.zeroed)
        self.sorted = np.sort(self.table, axis=1, kind="stable")
        self.has = self.count > 0
        with np.errstate(invalid="ignore", divide="ignore"):
            self.mean = self.sum / self.count
        rows = np.arange(groups.G)
        self.min = self.sorted[rows, 0]
        # the first maximum in slot order, as the operators keep it
        self.max = -np.sort(-self.table, axis=1, kind="stable")[rows, 0]

    def at(self, k):
        """The (k)-th smallest value of each group (k per group, clipped)."""
        k = np.clip(np.asarray(k), 0, self.sorted.shape[1] - 1)
        return self.sorted[np.arange(self.sorted.shape[0]), k]

    def median(self):
        c = self.count
        h = c // 2
        odd = self.at(h)
        even = (self.at(h - 1) + self.at(h)) * 0.5
        return np.where(c % 2 == 1, odd, even)

    def abs_sum(self):
        """Sum of the absolute values, in slot order."""
        return sequential_sums(np.abs(self.zeroed))

    def side_sums(self):
        """(positive sum, sum of the absolute values of the negatives), in slot order."""
        z = self.zeroed
        return sequential_sums(np.where(z > 0, z, 0.0)), sequential_sums(np.where(z < 0, -z, 0.0))

    def broadcast(self, per_group):
        """Each member with a value gets its group's number; NaN otherwise."""
        return np.where(self.valid, per_group[self.of], np.nan)


def grouped(row_reference):
    """reference(op, *matrices, group ids) of a group form: `row_reference`
    (op, *tables), a row statistic, run on every group's members as on a
    row of their own. NaN and negative ids are no group."""

    def reference(op, *mats):
        groups = Groups(mats[-1], negative_is_group=False)
        return groups.untable(row_reference(op, *groups.tables(*mats[:-1])))

    reference.__doc__ = f"{row_reference.__name__} within each group."
    return reference

