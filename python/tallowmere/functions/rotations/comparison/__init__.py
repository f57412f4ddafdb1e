"""Comparison rotations: relations, predicates and boolean operators."""
