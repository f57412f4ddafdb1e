"""Whole-matrix references of the collection rotations.

Each function takes the operator instance and (T, N) matrices (the values,
then the group ids) and returns the (T, N) matrix that the operator gives row
by row, each row on its own. The operators reach them through
`_helpers._batch_ref_2` and `_helpers._batch_ref_3`, which also apply the
call contract: infinities enter as NaN, non-finite results leave as NaN, and
with ``universe`` the slots outside each row's universe are NaN, although
their values take part in their groups, as in the streaming path.
"""
