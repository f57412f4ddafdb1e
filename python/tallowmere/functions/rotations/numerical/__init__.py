"""Numerical rotations: element-wise arithmetic and elementary and transcendental functions."""
