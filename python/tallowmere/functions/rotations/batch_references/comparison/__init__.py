"""Whole-matrix references of the comparison (element-wise) rotations."""
