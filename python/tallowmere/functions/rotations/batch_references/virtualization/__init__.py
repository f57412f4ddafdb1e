"""Whole-matrix references of the virtualization rotations.

Each function takes the operator instance (for its parameters), the (T, N)
space and structure inputs and an optional (T, N) universe, and returns the
(T, N) matrix that a fresh instance called once per row gives, together
with the structures it chooses at each row. `child` stands for the child
rotations: None for the identity expression "x", else a function of a
(T', 1) column and its (T', 1) universe giving the child's (T', 1) outputs,
called once per slot occupancy (a virtual instrument starts fresh in its
slot).
"""
