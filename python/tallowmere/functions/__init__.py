"""Operators: rotations, reductions and filtrations, and their shared contracts and shapes."""
