"""The whole row as one group: references of the row forms of the group
operators, from the group references with one id for every slot."""

from __future__ import annotations

import numpy as np

from tallowmere.functions.rotations.batch_references.latitudinal import finish, prepare


def one_group(group_reference):
    """reference(op, *data, universe=None) of a row form: `group_reference`
    (op, *matrices, group ids) with every slot in group 0."""

    def reference(op, *data, universe=None):
        mats = [prepare(d) for d in data]
        with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
            out = group_reference(op, *mats, np.zeros(mats[0].shape))
        return finish(out, universe)

    reference.__doc__ = f"{group_reference.__name__} with the whole row as one group."
    return reference


def row_forms(group_module):
    """{latitudinal name: reference} for every collection reference of `group_module`."""
    return {name.replace("collection_", "latitudinal_", 1): one_group(getattr(group_module, name))
            for name in group_module.__all__}
