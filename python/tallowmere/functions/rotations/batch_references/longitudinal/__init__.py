"""Whole-matrix references of the longitudinal rotation families."""
