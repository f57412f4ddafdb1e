"""Whole-matrix references of the event rotations."""
