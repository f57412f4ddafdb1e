"""Whole-matrix references of the numerical (element-wise) rotations."""
