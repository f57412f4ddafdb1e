"""Whole-matrix numpy references of the rotations, one function per operator."""
