"""Whole-matrix numpy references of the reductions."""
